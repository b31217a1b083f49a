// The allocation state of a fixed-record file: the free-block chain, the
// deleted-record chain, the placement of blocks, and the record grid, every
// slot of which is a live record, a deleted slot on the chain, or covered by
// a block.
#pragma once

#include "verify/verify_context.h"
#include "verify/verify_records.h"

namespace velk::keyed::verify {

// Free block (type 0): bytes 1..4 its own address, byte 5 zero, bytes 6..9
// the next free block (0 at the end; map-based files keep no chain and hold
// zero there), bytes 10..B-1 zero.
namespace freeblock {
inline constexpr uint8_t kType = 0x00;
inline constexpr size_t kCount = 5;
inline constexpr size_t kNext = 6;
inline constexpr size_t kRest = 10;
}  // namespace freeblock

// Checks a free block's bytes; false with the fault in *problem.
bool CheckFreeBlockBytes(const uint8_t* block, uint32_t address, uint32_t blockSize,
                         bool chained, std::string* problem);

// Walks FreeChain, claiming every block on it.
void CheckFreeChain(Context& context);

// Walks SpaceChain through the deleted slots, marking them in the book.
void CheckDeletedChain(Context& context, RecordBook& records);

// After every walk has claimed its blocks: no block overlaps another or ends
// beyond EndOfFile; then every grid slot below EndOfFile that no block covers
// is checked, and a record or deleted slot under a block is reported.
void CheckRecordGrid(Context& context, RecordBook& records);

}  // namespace velk::keyed::verify
