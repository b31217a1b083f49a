/*
 * Checks a slotted block in two passes: the first bounds each used slot's offset and asks the
 * caller's sizer for the record length, the second sorts the records by offset and demands that
 * they tile the record area exactly. The table is filled during the first pass, so after a false
 * return it may be only partly set.
 */
#include "verify/verify_slotted_block.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "verify/verify_bytes.h"

namespace velk::keyed::verify {

bool CheckSlotTable(const uint8_t* block, uint32_t blockSize, const RecordSizer& sizer,
                    SlotTable* table, std::string* problem) {
  const uint32_t end = blockSize - static_cast<uint32_t>(slotted::kBase);
  const int count = block[slotted::kSlotCount];
  const uint32_t freeBytes = GetU16(block + slotted::kFreeBytes);
  table->slotCount = count;
  table->freeBytes = freeBytes;
  // Offsets count from byte 6, so the free-byte field takes 0..1 and slot s takes 2s..2s+1. With
  // blockSize 512, 2 slots and 100 free bytes, lowest is 106 and end is 506.
  const uint32_t lowest = 2 + 2 * static_cast<uint32_t>(count) + freeBytes;
  if (lowest > end) {
    *problem = std::to_string(count) + " slots and " + std::to_string(freeBytes) +
               " free bytes overrun the block";
    return false;
  }
  if (count == 0) {
    *problem = "holds no slot (an empty block is released)";
    return false;
  }
  std::vector<std::pair<uint32_t, uint32_t>> placed;  // (offset, size)
  for (int s = 1; s <= count; ++s) {
    const uint32_t offset = GetU16(block + slotted::kBase + 2 * static_cast<size_t>(s));
    table->offsets[static_cast<size_t>(s)] = static_cast<uint16_t>(offset);
    if (offset == 0) {
      // Holes before the last slot are legal. As the last slot must be used, placed holds at least
      // one record after the loop.
      if (s == count) {
        *problem = "last slot " + std::to_string(s) + " is empty (empty slots are dropped from the end)";
        return false;
      }
      continue;
    }
    if (offset < lowest || offset >= end) {
      *problem = "slot " + std::to_string(s) + " offset " + std::to_string(offset) +
                 " lies outside the record area " + std::to_string(lowest) + ".." +
                 std::to_string(end);
      return false;
    }
    std::string why;
    const uint32_t size = sizer(offset, end, &why);
    if (size == 0) {
      *problem = "slot " + std::to_string(s) + " at offset " + std::to_string(offset) + ": " + why;
      return false;
    }
    if (offset + size > end) {
      *problem = "slot " + std::to_string(s) + " record of " + std::to_string(size) +
                 " bytes at offset " + std::to_string(offset) + " runs past the block end";
      return false;
    }
    table->sizes[static_cast<size_t>(s)] = static_cast<uint16_t>(size);
    placed.emplace_back(offset, size);
  }
  // Slot order need not follow offset order. Two slots sharing an offset show up as an overlap,
  // because sizes here are never 0.
  std::sort(placed.begin(), placed.end());
  uint32_t expected = lowest;
  for (const auto& [offset, size] : placed) {
    if (offset != expected) {
      *problem = offset < expected
                     ? "records overlap at offset " + std::to_string(offset)
                     : "gap in the record area at offset " + std::to_string(expected);
      return false;
    }
    expected = offset + size;
  }
  if (expected != end) {
    *problem = "gap in the record area at offset " + std::to_string(expected);
    return false;
  }
  return true;
}

}  // namespace velk::keyed::verify
