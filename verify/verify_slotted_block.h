// The slot table of a slotted block (record blocks and directory blocks).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace velk::keyed::verify {

// Slotted block, B bytes, big-endian:
//   0         type (0x80 record block, 0xFB directory block)
//   1..4      the block's own address
//   5         slot count, 0..255
//   6..7      free bytes between the slot table and the lowest record
//   6+2s..7+2s offset of the record in slot s (1..count), counted from byte 6; 0 = empty
//   ..B-1     records packed downward from the end of the block
// The lowest record starts at offset 2 + 2 * count + free bytes, and the
// records fill the area from there to offset B - 6 without gap or overlap.
namespace slotted {
inline constexpr size_t kSlotCount = 5;
inline constexpr size_t kFreeBytes = 6;
inline constexpr size_t kBase = 6;  // offsets count from here
inline constexpr size_t kMaxSlots = 255;
}  // namespace slotted

struct SlotTable {
  int slotCount = 0;
  uint32_t freeBytes = 0;
  std::array<uint16_t, slotted::kMaxSlots + 1> offsets{};  // by slot number, [0] unused
  std::array<uint16_t, slotted::kMaxSlots + 1> sizes{};
};

// Size of the record stored at `offset` (counted from byte 6) of the block,
// reading no further than offset `end` (B - 6); 0 when it cannot be read,
// with the reason in *why.
using RecordSizer = std::function<uint32_t(uint32_t offset, uint32_t end, std::string* why)>;

// Checks the slot table and the packing of a slotted block. Returns false
// with the first fault in *problem. A block without any slot is a fault: the
// engine releases a block when its last record leaves.
bool CheckSlotTable(const uint8_t* block, uint32_t blockSize, const RecordSizer& sizer,
                    SlotTable* table, std::string* problem);

}  // namespace velk::keyed::verify
