#include "verify/verify_key_shapes.h"

#include <array>
#include <cstddef>
#include <string>

namespace velk::keyed::verify {
namespace {

// Key descriptor item, 4 bytes:
//   segment item   byte 0 bits 0..3 key number, bits 4..7 offset bits 8..11
//                  byte 1 field number, byte 2 offset bits 0..7
//                  byte 3 bits 0..6 segment length (1..127), bit 7 descending
//   extension item byte 0 = 0xFE, bytes 1..2 segment flags (low, high), byte 3 null byte
//   end item       byte 0 = 0xFF
// At most 96 items (384 bytes); the first 128 bytes sit at header offset 104,
// the other 256 at 256 when the descriptors continue there. A first item
// with length 0 stands for one key 0 of KeyLength bytes from the outside key.
constexpr size_t kItemSize = 4;
constexpr size_t kFirstPart = 128;
constexpr size_t kAllParts = 384;
constexpr uint8_t kEndItem = 0xFF;
constexpr uint8_t kExtensionItem = 0xFE;
constexpr uint16_t kFlagUnique = 0x0001;
constexpr uint16_t kFlagDuplicates = 0x0020;
constexpr int kSuffixSize = 4;
constexpr int kMaxKeySize = 255;

struct KeyTotals {
  int segments = 0;
  int length = 0;
  bool duplicates = false;
  bool unique = false;
  bool closed = false;  // a later key's items followed
};

}  // namespace

std::vector<KeyShape> ReadKeyShapes(const uint8_t* header, bool continued, int keyLength,
                                    ProblemLog& log) {
  // One spare end item, so that the walk below always meets an end.
  std::array<uint8_t, kAllParts + kItemSize> items;
  items.fill(kEndItem);
  for (size_t i = 0; i < kFirstPart; ++i) items[i] = header[104 + i];
  if (continued) {
    for (size_t i = 0; i < kAllParts - kFirstPart; ++i) items[kFirstPart + i] = header[256 + i];
  }
  const size_t used = continued ? kAllParts : kFirstPart;
  if (items[3] == 0) {
    items[0] = 0x00;
    items[1] = 0xFF;
    items[2] = 0x00;
    items[3] = static_cast<uint8_t>(keyLength & 0x7F);
    items[4] = kEndItem;
  }

  std::array<KeyTotals, kMaxKeys> keys{};
  int lastKey = -1;
  int lastSegmentOfKey = -1;  // key of the segment item an extension may extend
  bool firstSegmentOfKey0 = false;
  for (size_t at = 0; at < used && items[at] != kEndItem; at += kItemSize) {
    const uint8_t* item = &items[at];
    const std::string where = "header: key descriptor item " + std::to_string(at / kItemSize);
    if (item[0] == kExtensionItem) {
      if (lastSegmentOfKey < 0) {
        log.Add(where, "extension item follows no segment item");
        continue;
      }
      const uint16_t flags = static_cast<uint16_t>(item[1] | (item[2] << 8));
      KeyTotals& key = keys[static_cast<size_t>(lastSegmentOfKey)];
      if (flags & kFlagUnique) key.unique = true;
      if (lastSegmentOfKey == 0 && (flags & kFlagDuplicates)) {
        if (firstSegmentOfKey0) {
          key.duplicates = true;
        } else {
          log.Add(where, "duplicates flag on a segment of key 0 other than its first");
        }
      }
      lastSegmentOfKey = -1;
      continue;
    }
    const int number = item[0] & 0x0F;
    const int length = item[3] & 0x7F;
    if (number != lastKey) {
      if (lastKey >= 0) keys[static_cast<size_t>(lastKey)].closed = true;
      if (keys[static_cast<size_t>(number)].closed) {
        log.Add(where, "items of key " + std::to_string(number) + " are not consecutive");
      }
      lastKey = number;
    }
    if (length == 0) log.Add(where, "segment of length 0");
    KeyTotals& key = keys[static_cast<size_t>(number)];
    firstSegmentOfKey0 = number == 0 && key.segments == 0;
    ++key.segments;
    key.length += length;
    lastSegmentOfKey = number;
  }

  std::vector<KeyShape> shapes;
  for (int k = 0; k < kMaxKeys && keys[static_cast<size_t>(k)].segments > 0; ++k) {
    const KeyTotals& key = keys[static_cast<size_t>(k)];
    KeyShape shape;
    shape.duplicates = k == 0 && key.duplicates;
    shape.unique = k != 0 && key.unique;
    shape.size = key.length + (k != 0 || shape.duplicates ? kSuffixSize : 0);
    shape.usable = shape.size >= 1 && shape.size <= kMaxKeySize;
    if (!shape.usable) {
      log.Add("header", "key " + std::to_string(k) + " has size " + std::to_string(shape.size) +
                            ", outside 1..255");
    }
    shapes.push_back(shape);
  }
  if (shapes.empty()) log.Add("header", "the key descriptor items define no key 0");
  return shapes;
}

}  // namespace velk::keyed::verify
