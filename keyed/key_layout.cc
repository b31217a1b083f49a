/*
 * Describes the key descriptor items of a keyed file as raw bytes or as key definition text. For
 * the text, the items are first copied into one list that is sure to end with an end item; a
 * single walk then reads each segment with its optional extension and writes it with its flags,
 * choosing the separator from the key number of the item that follows.
 */
#include "keyed/key_layout.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/error.h"

namespace velk::keyed {
namespace {

using namespace items;

// Both public functions call this first, because BuildItemList copies the second part into an
// array of fixed size, which a longer one would overrun.
void CheckSecondPart(std::span<const uint8_t> secondPart) {
  if (!secondPart.empty() && secondPart.size() != kSecondPartBytes) RaiseError(kErrInternal);
}

// The 384 item bytes followed by the end item at 384. Without a second part
// the end item also stands at 128 and the bytes between are zero, so that a
// list filling the main part stops there.
using ItemList = std::array<uint8_t, kAreaBytes + kItemSize>;

ItemList BuildItemList(std::span<const uint8_t, kMainPartBytes> main, std::span<const uint8_t> second) {
  ItemList list{};
  std::copy(main.begin(), main.end(), list.begin());
  if (second.empty()) {
    list[kMainPartBytes] = kEndMark;
  } else {
    std::copy(second.begin(), second.end(), list.begin() + kMainPartBytes);
  }
  std::fill(list.begin() + kAreaBytes, list.end(), kEndMark);
  return list;
}

void AppendHex(std::string& out, uint8_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += kDigits[value >> 4];
  out += kDigits[value & 0x0F];
}

// Length byte 0x84 with extension bytes FE 21 01 20 gives D, M, U, K and the null byte, written as
// :"DMUK:20" with its quotes.
std::string FlagText(uint8_t lengthByte, const uint8_t* extension) {
  std::string text = ":\"";
  if (lengthByte & kDescendingBit) text += 'D';
  if (extension != nullptr) {
    const uint16_t flags = static_cast<uint16_t>(extension[1] | (extension[2] << 8));
    const uint8_t nullByte = extension[3];
    // The type is a code, not a set of flags: the value for B contains the bits of the other
    // three, so the masked value is compared whole.
    switch (flags & kTypeMask) {
      case kTypeBlankFilled: text += '#'; break;
      case kTypeZeroFilled: text += '+'; break;
      case kTypeSigned: text += '-'; break;
      case kTypeBinary:
        text += 'B';
        if (nullByte != 0) {
          text += '.';
          text += static_cast<char>(static_cast<uint8_t>(nullByte + '0'));
        }
        break;
      default: break;
    }
    static constexpr struct {
      uint16_t bit;
      char letter;
    } kLetters[] = {{kUpper, 'C'},   {kAutoBinary, 'I'}, {kLower, 'L'},    {kDuplicates, 'M'},
                    {kReverse, 'S'}, {kAccents, 'T'},    {kUnique, 'U'},   {kZeroEnds, 'Z'},
                    {kNullKey, 'K'}, {kNullSegment, 'N'}};
    // K and N come last in the table, so the null byte's hexadecimal digits directly follow them.
    for (const auto& l : kLetters) {
      if (flags & l.bit) text += l.letter;
    }
    if (flags & (kNullSegment | kNullKey)) {
      text += ':';
      AppendHex(text, nullByte);
    }
  }
  // Only the opening colon and quote are there, so a segment without flags gets no flag part at
  // all.
  if (text.size() == 2) return std::string();
  text += '"';
  return text;
}

// Returns the first match, or null for a key without a name; the pointer is into the caller's
// span.
const KeyName* NameOf(std::span<const KeyName> names, int key) {
  for (const KeyName& n : names) {
    if (n.key == key) return &n;
  }
  return nullptr;
}

}  // namespace

std::vector<uint8_t> RawKeyLayout(std::span<const uint8_t, kMainPartBytes> keyDescriptors,
                                  std::span<const uint8_t> secondPart) {
  CheckSecondPart(secondPart);
  // Sized once and filled by copies: growing a vector from a range would
  // instantiate library iterator machinery that the shared library would
  // export.
  std::vector<uint8_t> raw(keyDescriptors.size() + secondPart.size() + 1);
  std::copy(keyDescriptors.begin(), keyDescriptors.end(), raw.begin());
  std::copy(secondPart.begin(), secondPart.end(), raw.begin() + keyDescriptors.size());
  raw.back() = kEndMark;
  return raw;
}

std::string KeyLayoutText(std::span<const uint8_t, kMainPartBytes> keyDescriptors,
                          std::span<const uint8_t> secondPart, std::span<const KeyName> keyNames) {
  CheckSecondPart(secondPart);
  const ItemList list = BuildItemList(keyDescriptors, secondPart);
  std::string text;
  if (list[0] == kEndMark) return text;

  int key = 0;           // i
  int segmentOfKey = 1;  // j
  size_t position = 0;
  // Every step consumes at least one item and the list ends with the end
  // item at 384, so position never passes kAreaBytes.
  for (int segments = 0; segments < kMaxItems; ++segments) {
    const uint8_t* item = &list[position];
    position += kItemSize;
    const uint8_t* extension = nullptr;
    // Safe to read even after item 95, where position is 384 and the end item stands.
    if (list[position] == kExtensionMark) {
      extension = &list[position];
      position += kItemSize;
    }
    const int field = item[1];
    // The text counts offsets from 1: byte 0 = 0x12 and byte 2 = 0x05 give 256 + 5 + 1 = 262, and
    // the low 4 bits say key 2.
    const int offset = (item[0] >> 4) * 256 + item[2] + 1;
    const int length = item[3] & kLengthMask;
    const std::string flags = FlagText(item[3], extension);

    std::string prefix;
    if (segmentOfKey == 1) {
      if (const KeyName* name = NameOf(keyNames, key)) prefix = "\"" + name->name + "\":";
    }
    char numbers[48];
    if (field != kOutsideKeyField) {
      std::snprintf(numbers, sizeof numbers, "%d:%d:%d", field, offset, length);
      text += "[" + prefix + numbers + flags + "]";
    } else if (key != 0) {
      std::snprintf(numbers, sizeof numbers, "KEY:%d:%d", offset, length);
      text += "[" + prefix + numbers + flags + "]";
    } else {
      // Key 0 kept outside the record data is written as its bare length, such as 8, without
      // brackets.
      std::snprintf(numbers, sizeof numbers, "%d", length);
      text += numbers;
    }

    const uint8_t next = list[position];
    // Leaving before a separator is written keeps the text from ending in "+" or ",".
    if (next == kEndMark) break;
    // Items hold only the low 4 bits of the key number, so key counts up until those bits match.
    // From key 2, a next item for key 5 moves it to 5, which keeps the name lookup right across
    // gaps, with a single comma written.
    if ((next & kKeyNumberMask) == (key & kKeyNumberMask)) {
      text += '+';
      ++segmentOfKey;
    } else {
      while ((key & kKeyNumberMask) != (next & kKeyNumberMask)) ++key;
      text += ',';
      segmentOfKey = 1;
    }
  }
  return text;
}

}  // namespace velk::keyed
