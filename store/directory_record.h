// Directory records of a keyed file: a doubly linked chain of variable-length
// records kept in directory blocks (block type 0xFB). A record's address is
// its block's address with the slot number (1..255) in the low byte.
//
// Directory block (slotted layout; big-endian):
//   0      block type 0xFB
//   1..4   self-address
//   5      slot count
//   6..7   free bytes
//   6+2k   offset of slot k (k >= 1), s16, counted from byte 6
//   ...    records packed from the end of the block
//
// Directory record:
//   0..3   next      u32   next record in the chain, 0 at the end
//   4..7   previous  u32   previous record, 0 at the end
//   8..9   length    u16   whole record including these 10 bytes
//   10..   entry     the entry bytes, starting with a name item (length m, m bytes)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velk::store {

inline constexpr uint8_t kDirectoryBlockType = 0xFB;
inline constexpr size_t kSlotCountOffset = 5;
inline constexpr size_t kSlotBase = 6;  // slot offsets and record offsets count from here

inline constexpr size_t kRecordNext = 0;
inline constexpr size_t kRecordPrevious = 4;
inline constexpr size_t kRecordLength = 8;
inline constexpr size_t kRecordEntry = 10;
static_assert(kRecordLength + 2 == kRecordEntry);

// Where a directory record lies in its block image.
struct DirectoryRecordPlace {
  size_t start = 0;   // byte of the block where the record begins
  size_t length = 0;  // record length, including the 10 bytes above
  uint32_t next = 0, previous = 0;
};

// Locates the record of `address` in a directory block image of
// `blockSize` bytes. A stored length that overruns the block is cut to the
// block's end, and the cut length is written into the image.
// Errors: 114 when the slot number (low byte) is 0 or above the slot count;
// 111 when the slot's offset is 0, negative, above the block size, or leaves
// no room for the record's own 10 bytes, or when the stored length is below 10.
DirectoryRecordPlace LocateDirectoryRecord(uint8_t* block, size_t blockSize, uint32_t address);

// Entry names compared without regard to case.
constexpr std::string_view kKeyNameTag = "KEY";
constexpr std::string_view kPasswordTag = "EXT";
constexpr std::string_view kLayoutTag = "VAR";
constexpr std::string_view kHeaderEntryName = "<header>";

// The entry of a key name: a name item of length 6 ("KEY" and the key number
// as three decimal digits), then one byte L and the L bytes of the name.
// `name` must be 1..127 bytes (the lengths the directory load accepts).
std::vector<uint8_t> BuildKeyNameEntry(int key, std::string_view name);

}  // namespace velk::store
