// The block size of a new keyed file and the number of blocks its expected
// size calls for. One rule for every caller: the creation itself and the
// key definition checks that report it. Both take the total entry length of
// every key, which the keyed engine derives from the key definitions.
#pragma once

#include <cstdint>
#include <vector>

namespace velk::store {

// The block size B in bytes. Map-based files need at least
// recordLength + 10 rounded up to a multiple of 1024. A requested size
// (blockSizeKB, 1..63) is raised to that minimum; otherwise B starts at
// 4096 and each key k lowers it to (t_k x 255) rounded down to a multiple of
// 1024 when that lies between the minimum and the current B.
uint32_t ChooseBlockSize(bool mapBased, uint32_t recordLength, uint32_t blockSizeKB,
                         const std::vector<uint32_t>& keyTotals);

// The number of blocks to lay out at creation for `expected` records: for
// each key, with w = (B - 6) / t_k entries per block and A = expected / w,
// A + A / 4 + 1 blocks; map-based files add expected / r + 2 record blocks,
// r = max(1, (B - 6) / (s + 2)) records of s = keyLength + 3 +
// recordLength / 4 bytes per block.
uint64_t EstimateBlocks(bool mapBased, uint32_t blockSize, uint32_t keyLength, uint32_t recordLength,
                        uint64_t expected, const std::vector<uint32_t>& keyTotals);

}  // namespace velk::store
