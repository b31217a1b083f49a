// Key definitions of a keyed file: the key descriptor items kept in the file
// header and the per-key and per-segment tables decoded from them.
//
// A key (0..15) is made of one or more segments; each segment takes bytes
// from the key kept outside the record data, from the whole data, or from one
// field of the data. The tables are built once when a file is opened and are
// read-only afterwards; they are plain values that may be copied and shared
// between threads freely.
//
// Key descriptor items: a list of 4-byte items ended by an item whose byte 0
// is 0xFF; at most 96 items. The first 128 bytes of the list are header bytes
// 104..231; when FileFlags bit 1 is set the list continues with the 256 bytes
// of the header's second part (file offsets 256..511).
//
//   segment item (byte 0 is neither 0xFE nor 0xFF)
//     byte 0  bits 0..3  key number 0..15
//             bits 4..7  bits 8..11 of the segment offset
//     byte 1             field: 0 the whole data, 1..254 that field of the
//                        data, 255 the key kept outside the data
//     byte 2             bits 0..7 of the segment offset (0-based, 12 bits)
//     byte 3  bits 0..6  segment length 1..127
//             bit 7      descending: the bytes are stored complemented
//   extension item (byte 0 is 0xFE), extends the segment item before it
//     byte 1             segment flags bits 0..7
//     byte 2             segment flags bits 8..15
//     byte 3             null byte (flags N and K); digit count for type B
//   end item: byte 0 is 0xFF, bytes 1..3 are not used.
//
// The items of one key are consecutive. A list whose first item has byte 3
// equal to 0 stands for one segment of key 0 holding the whole key kept
// outside the data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "store/engine_slots.h"

namespace velk::keyed {

// ---- Item format ----------------------------------------------------------

inline constexpr size_t kItemSize = 4;
inline constexpr size_t kMaxItems = 96;
inline constexpr size_t kMainDescriptorBytes = 128;    // header bytes 104..231
inline constexpr size_t kSecondDescriptorBytes = 256;  // file offsets 256..511
// Both parts plus the end mark that closes a list which fills them.
inline constexpr size_t kDescriptorAreaBytes =
    kMainDescriptorBytes + kSecondDescriptorBytes + 1;
static_assert(kMainDescriptorBytes % kItemSize == 0);
static_assert(kMainDescriptorBytes + kSecondDescriptorBytes == kMaxItems * kItemSize);

// Byte offsets within an item.
inline constexpr size_t kItemKeyAndOffsetHigh = 0;  // segment item
inline constexpr size_t kItemField = 1;
inline constexpr size_t kItemOffsetLow = 2;
inline constexpr size_t kItemLength = 3;
inline constexpr size_t kItemFlagsLow = 1;  // extension item
inline constexpr size_t kItemFlagsHigh = 2;
inline constexpr size_t kItemNullByte = 3;
static_assert(kItemLength < kItemSize && kItemNullByte < kItemSize);

inline constexpr uint8_t kExtensionItem = 0xFE;
inline constexpr uint8_t kEndItem = 0xFF;
inline constexpr uint8_t kLengthMask = 0x7F;
inline constexpr uint8_t kDescending = 0x80;

// Field numbers.
inline constexpr uint8_t kFieldWholeData = 0;
inline constexpr uint8_t kFieldOutsideKey = 255;

// FileFlags bit 1: the items continue in the header's second part.
inline constexpr uint8_t kFileFlagDescriptorsContinue = 0x02;

// ---- Segment flags (from the extension item) ------------------------------

inline constexpr uint16_t kSegUnique = 0x0001;      // U
inline constexpr uint16_t kSegUpper = 0x0002;       // C
inline constexpr uint16_t kSegLower = 0x0004;       // L, ignored with C
inline constexpr uint16_t kSegAccents = 0x0008;     // T
inline constexpr uint16_t kSegReverse = 0x0010;     // S
inline constexpr uint16_t kSegDuplicates = 0x0020;  // M, key 0 only
inline constexpr uint16_t kSegNullSegment = 0x0040; // N
inline constexpr uint16_t kSegNullKey = 0x0100;     // K
inline constexpr uint16_t kSegAutoBinary = 0x0200;  // I
inline constexpr uint16_t kSegZeroEnds = 0x0400;    // Z
inline constexpr uint16_t kSegTypeMask = 0x3800;
inline constexpr uint16_t kTypeDigits = 0x0800;       // "+"
inline constexpr uint16_t kTypeBlankDigits = 0x1000;  // "#"
inline constexpr uint16_t kTypeSigned = 0x2000;       // "-"
inline constexpr uint16_t kTypeBinaryCount = 0x3800;  // "B"

// ---- Tables ---------------------------------------------------------------

inline constexpr int kMaxKeys = 16;

struct SegmentDescriptor {
  uint8_t fieldNumber = 0;  // byte 1 of the segment item
  uint16_t flags = 0;       // from the extension item, 0 without one
  uint8_t lengthByte = 0;   // length in bits 0..6, descending in bit 7
  uint16_t offset = 0;      // 12-bit, 0-based
  uint8_t nullByte = 0;     // byte 3 of the extension item, 0 without one
};

constexpr int SegmentLength(const SegmentDescriptor& s) { return s.lengthByte & kLengthMask; }
constexpr bool IsDescending(const SegmentDescriptor& s) { return (s.lengthByte & kDescending) != 0; }
constexpr uint16_t SegmentType(const SegmentDescriptor& s) { return s.flags & kSegTypeMask; }

// keyFlags bits.
inline constexpr uint8_t kKeyUnique = 0x01;      // U on some segment
inline constexpr uint8_t kKeyDuplicates = 0x20;  // key 0 allows duplicates

struct KeyDefinition {
  // ks: the sum of the segment lengths, plus 4 for an alternate key (the
  // record address) and for key 0 with duplicates (the sequence number).
  // A key buffer of this key is keySize + 1 bytes.
  uint8_t keySize = 0;
  uint8_t keyFlags = 0;
  uint8_t segmentCount = 0;  // 0: the key does not exist
  uint16_t firstSegment = 0; // index into KeyTables::segments
};

struct KeyTables : store::FileEngineState {
  std::array<KeyDefinition, kMaxKeys> keys{};
  std::array<SegmentDescriptor, kMaxItems> segments{};
  int segmentTotal = 0;  // used entries of `segments`
  // Keys 0..keyCount-1 exist; the first key number without segments ends the
  // keys of the file and every definition from there on is left empty.
  int keyCount = 0;
  // K: the length of the key kept outside the record data (KeyLength).
  uint8_t outsideKeyLength = 0;
  // Sizes for a channel's key value area: the largest key buffer any key
  // needs (5 + its segment lengths, at least keySize + 1), and the size of
  // the whole area: 4 + the segment lengths + 5 for every change of key
  // number along the list + 4 x largestKeyTotal.
  int32_t largestKeyTotal = 0;
  int32_t keyAreaSize = 0;
};

constexpr bool KeyExists(const KeyTables& t, int key) {
  return key >= 0 && key < kMaxKeys && t.keys[key].segmentCount != 0;
}

// Whether the key's values carry a 4-byte suffix after their segments: the
// record address (alternate keys) or a sequence number (key 0 with
// duplicates).
constexpr bool KeyHasSuffix(const KeyTables& t, int key) {
  return key != 0 || (t.keys[0].keyFlags & kKeyDuplicates) != 0;
}

// The segments of `key`, empty for a key that does not exist.
std::span<const SegmentDescriptor> SegmentsOfKey(const KeyTables& t, int key);

// ---- Decoding -------------------------------------------------------------

// The header fields the decoding needs.
struct KeyHeaderFields {
  int32_t recordLength = 0;  // RecordLength
  int32_t keyLength = 0;     // KeyLength: the length of the key kept outside the data
  uint8_t fileFlags = 0;     // FileFlags; decoding uses bit 1 only
};

using KeyDescriptorArea = std::array<uint8_t, kDescriptorAreaBytes>;

// The item list as an open reads it: the 128 main bytes, then, when FileFlags
// bit 1 is set, the 256 bytes of `second`, then an end mark that closes a
// list filling the bytes read. An empty descriptor (byte 3 of the first item
// is 0) becomes the item 00 FF 00 KeyLength and the end mark. `second` is
// ignored unless FileFlags bit 1 is set.
// Errors: 3 when bit 1 is set and `second` is not 256 bytes long (the second
// part could not be read in full); 17 when KeyLength is outside 0..127.
KeyDescriptorArea KeyDescriptorWorkArea(std::span<const uint8_t, kMainDescriptorBytes> main,
                                        std::span<const uint8_t> second,
                                        const KeyHeaderFields& fields);

// Decodes an item list (starting at its first item, ending at or after its
// end item) into tables. Never reads outside `items`.
// Errors, for lists that no valid file holds:
//   17  no end item within `items` or more than 96 items before it; a key
//       whose key size would exceed 255; KeyLength outside 0..127;
//   116 an extension item that does not follow a segment item; a segment of
//       length 0 (other than the stand-in for an empty descriptor); a segment
//       of the record data that ends beyond RecordLength;
//   117 a key whose items are not consecutive.
// An empty descriptor (byte 3 of the first item is 0) is read as one segment
// of key 0 holding the whole key kept outside the data.
KeyTables DecodeKeyItems(std::span<const uint8_t> items, const KeyHeaderFields& fields);

// KeyDescriptorWorkArea then DecodeKeyItems: what an open of a keyed file
// does with its header. Errors as for those two.
KeyTables DecodeKeyDescriptors(std::span<const uint8_t, kMainDescriptorBytes> main,
                               std::span<const uint8_t> second,
                               const KeyHeaderFields& fields);

// The total entry length of every key of `tables`, in key number order: its
// segment lengths plus 5 for key 0 and 9 for any other key (room for an
// entry's pointer and length bytes; an alternate key's record address). The
// block size choice and the block estimate of a new file use them.
std::vector<uint32_t> KeyEntryTotals(const KeyTables& tables);

// DecodeKeyItems then KeyEntryTotals, for a new file's item area. Errors as
// for DecodeKeyItems.
std::vector<uint32_t> KeyEntryTotals(std::span<const uint8_t> items, const KeyHeaderFields& fields);

}  // namespace velk::keyed
