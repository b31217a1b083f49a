// The key descriptor items of a keyed file header, as far as the key
// definition text and the key layout descriptions need them.
//
// Where the items sit (file offsets, the header is big-endian throughout):
//
//   104..231  KeyDescriptors: items 0..31
//   241       FileFlags: bit 1 set when the items continue past item 31
//   256..511  second header part: items 32..95 when FileFlags bit 1 is set,
//             zero otherwise
//
// The items are a list of 4-byte records ended by an item whose byte 0 is
// 0xFF; a list of 96 items fills all 384 bytes and has no end item.
//
// Segment item:
//   byte 0  bits 0..3: key number (0..15); bits 4..7: bits 8..11 of the
//           0-based segment offset
//   byte 1  field: 0 the whole record data, 1..254 that field, 255 the key
//           kept outside the record data
//   byte 2  bits 0..7 of the 0-based segment offset
//   byte 3  bits 0..6: segment length (1..127); bit 7: descending
//
// Extension item (extends the segment item before it):
//   byte 0  0xFE
//   byte 1  segment flags, bits 0..7
//   byte 2  segment flags, bits 8..15
//   byte 3  null byte (flags N and K); the digit count for type B
#pragma once

#include <cstddef>
#include <cstdint>

// The constants are not `inline`: each file gets its own copy with internal
// linkage, so none of them can become a symbol of the shared library.
namespace velk::keyed::items {

constexpr size_t kItemSize = 4;
constexpr size_t kMainPartBytes = 128;    // header bytes 104..231
constexpr size_t kSecondPartBytes = 256;  // header bytes 256..511
constexpr size_t kAreaBytes = kMainPartBytes + kSecondPartBytes;
constexpr int kMaxItems = static_cast<int>(kAreaBytes / kItemSize);
constexpr int kMainPartItems = static_cast<int>(kMainPartBytes / kItemSize);
static_assert(kMaxItems == 96);
static_assert(kMainPartItems == 32);

constexpr size_t kHeaderMainPartOffset = 104;
constexpr size_t kHeaderSecondPartOffset = 256;
static_assert(kHeaderMainPartOffset + kMainPartBytes == 232);
static_assert(kHeaderSecondPartOffset + kSecondPartBytes == 512);

constexpr uint8_t kEndMark = 0xFF;
constexpr uint8_t kExtensionMark = 0xFE;
constexpr uint8_t kOutsideKeyField = 255;
constexpr uint8_t kDescendingBit = 0x80;
constexpr uint8_t kLengthMask = 0x7F;
constexpr uint8_t kKeyNumberMask = 0x0F;

// Segment flags (16 bits, from the extension item).
constexpr uint16_t kUnique = 0x0001;      // U
constexpr uint16_t kUpper = 0x0002;       // C
constexpr uint16_t kLower = 0x0004;       // L
constexpr uint16_t kAccents = 0x0008;     // T
constexpr uint16_t kReverse = 0x0010;     // S
constexpr uint16_t kDuplicates = 0x0020;  // M
constexpr uint16_t kNullSegment = 0x0040; // N
constexpr uint16_t kNullKey = 0x0100;     // K
constexpr uint16_t kAutoBinary = 0x0200;  // I
constexpr uint16_t kZeroEnds = 0x0400;    // Z
constexpr uint16_t kTypeMask = 0x3800;
constexpr uint16_t kTypeZeroFilled = 0x0800;   // "+"
constexpr uint16_t kTypeBlankFilled = 0x1000;  // "#"
constexpr uint16_t kTypeSigned = 0x2000;       // "-"
constexpr uint16_t kTypeBinary = 0x3800;       // "B"

// FileFlags bits that the key definition and the option bits decide.
constexpr uint8_t kFileMapBased = 0x01;
constexpr uint8_t kFileItemsContinue = 0x02;
constexpr uint8_t kFileBitTwo = 0x04;
constexpr uint8_t kFileSeparatorGiven = 0x08;
constexpr uint8_t kFileNoSeparator = 0x10;

// ExtraFlags bits that the option bits decide.
constexpr uint8_t kExtraContinuedRecords = 0x08;
constexpr uint8_t kExtraBitSeven = 0x80;

}  // namespace velk::keyed::items
