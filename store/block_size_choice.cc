/*
 * Sizes a new keyed file by arithmetic alone: a requested size or the key totals settle the block
 * size, from which the block count follows.
 */
#include "store/block_size_choice.h"

#include <algorithm>


namespace velk::store {

uint32_t ChooseBlockSize(bool mapBased, uint32_t recordLength, uint32_t blockSizeKB,
                         const std::vector<uint32_t>& keyTotals) {
  // The 1033 is 10 plus 1023 for rounding up: length 1014 gives 1024, 1015 gives 2048.
  const uint32_t minimum = mapBased ? ((recordLength + 1033u) & ~1023u) : 0;
  if (blockSizeKB != 0) return std::max(blockSizeKB * 1024u, minimum);
  uint32_t size = 4096;
  for (uint32_t total : keyTotals) {
    const uint32_t candidate = (total * 255u) & ~1023u;
    if (minimum <= candidate && candidate < size) size = candidate;
  }
  return size;
}

uint64_t EstimateBlocks(bool mapBased, uint32_t blockSize, uint32_t keyLength, uint32_t recordLength,
                        uint64_t expected, const std::vector<uint32_t>& keyTotals) {
  uint64_t blocks = 0;
  for (uint32_t total : keyTotals) {
    // At least 1, so an entry longer than a block cannot cause division by zero below.
    const uint64_t perBlock = std::max<uint64_t>(1, (blockSize - 6) / total);
    const uint64_t a = expected / perBlock;
    // With a = 10 this adds 10 + 2 + 1 = 13.
    blocks += a + a / 4 + 1;
  }
  if (mapBased) {
    const uint64_t slot = keyLength + 3 + recordLength / 4;
    const uint64_t perBlock = std::max<uint64_t>(1, (blockSize - 6) / (slot + 2));
    blocks += expected / perBlock + 2;
  }
  return blocks;
}

}  // namespace velk::store
