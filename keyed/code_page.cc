#include "keyed/code_page.h"

namespace velk::keyed {
namespace {

constexpr ByteTable Identity() {
  ByteTable t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
  return t;
}

constexpr void MapRange(ByteTable& t, int first, int last, uint8_t to) {
  for (int i = first; i <= last; ++i) t[i] = to;
}

constexpr ByteTable MakeUpper() {
  ByteTable t = Identity();
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<uint8_t>(c - 0x20);
  t[0x9A] = 0x8A;  // s caron
  t[0x9C] = 0x8C;  // oe ligature
  t[0xFF] = 0x9F;  // y diaeresis
  // 0xF7 is the division sign, not a letter.
  for (int c = 0xE0; c <= 0xFE; ++c) {
    if (c != 0xF7) t[c] = static_cast<uint8_t>(c - 0x20);
  }
  return t;
}

constexpr ByteTable MakeLower() {
  ByteTable t = Identity();
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<uint8_t>(c + 0x20);
  t[0x8A] = 0x9A;
  t[0x8C] = 0x9C;
  t[0x9F] = 0xFF;
  // 0xD7 is the multiplication sign, not a letter.
  for (int c = 0xC0; c <= 0xDE; ++c) {
    if (c != 0xD7) t[c] = static_cast<uint8_t>(c + 0x20);
  }
  return t;
}

constexpr ByteTable MakeFoldAccents() {
  ByteTable t = Identity();
  t[0x8A] = 'S';
  t[0x9A] = 's';
  t[0x9F] = 'Y';
  MapRange(t, 0xC0, 0xC6, 'A');
  t[0xC7] = 'C';
  MapRange(t, 0xC8, 0xCB, 'E');
  MapRange(t, 0xCC, 0xCF, 'I');
  t[0xD1] = 'N';
  MapRange(t, 0xD2, 0xD6, 'O');
  MapRange(t, 0xD9, 0xDC, 'U');
  t[0xDD] = 'Y';
  MapRange(t, 0xE0, 0xE6, 'a');
  t[0xE7] = 'c';
  MapRange(t, 0xE8, 0xEB, 'e');
  MapRange(t, 0xEC, 0xEF, 'i');
  t[0xF1] = 'n';
  MapRange(t, 0xF2, 0xF6, 'o');
  MapRange(t, 0xF9, 0xFC, 'u');
  t[0xFD] = 'y';
  t[0xFF] = 'y';
  // Eth, thorn, sharp s, the o with stroke and the arithmetic signs have no
  // base letter and stay as they are.
  return t;
}

constexpr ByteTable kUpper = MakeUpper();
constexpr ByteTable kLower = MakeLower();
constexpr ByteTable kFold = MakeFoldAccents();

static_assert(kUpper[0xE9] == 0xC9 && kUpper[0xF7] == 0xF7 && kUpper[0xFF] == 0x9F);
static_assert(kLower[0xC9] == 0xE9 && kLower[0xD7] == 0xD7 && kLower[0x9F] == 0xFF);
static_assert(kFold[0xE9] == 'e' && kFold[0xD8] == 0xD8 && kFold[0xFE] == 0xFE);

}  // namespace

const ByteTable kUpperCase1252 = kUpper;
const ByteTable kLowerCase1252 = kLower;
const ByteTable kFoldAccents1252 = kFold;

}  // namespace velk::keyed
