// The slotted block layout shared by record blocks (type 0x80) and directory
// blocks (type 0xFB): a table of slots at the front, records packed from the
// end of the block downward, and the free bytes between them.
//
//   0          type
//   1..4       self-address
//   5          slot count n (at most 255)
//   6..7       free bytes f, u16 big-endian
//   6+2s..7+2s offset of the record in slot s (1..n), s16 big-endian, counted
//              from byte 6; 0 = empty slot
//   ..         free area: f bytes from 6 + 2 + 2n
//   ..B-1      the records; the lowest starts at 6 + 2 + 2n + f
//
// A fresh block has n = 0 and f = B - 8. These functions work on a block
// image of B bytes in memory and never touch bytes outside it; a table that
// contradicts the block's size or its records is error 111.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::store {

inline constexpr size_t kSlottedFreeOffset = 6;
inline constexpr size_t kSlottedBase = 6;      // offsets count from here
inline constexpr int kMaxSlots = 255;

// Error 111 unless every used slot among slots 1..`slots` names a record
// that starts inside the record area: at or above block byte `recordsStart`
// (the lowest record byte that the free count gives) and below the block's
// end. A free count larger than the gap below the lowest record fails here;
// trusted, it would place a new record over old ones.
void CheckSlotsInRecordArea(const uint8_t* block, size_t blockSize, unsigned slots, size_t recordsStart);

// Makes an empty slot table: no slot, B - 8 free bytes.
void InitSlottedBlock(uint8_t* block, size_t blockSize);

// Whether a record of `length` bytes fits with a slot of its own: at least
// length + 2 free bytes and fewer than 255 slots. Error 111 for a table that
// does not fit the block.
bool SlottedBlockHasRoom(const uint8_t* block, size_t blockSize, size_t length);

// Stores `record` (length bytes) at the end of the free area, in the first
// empty slot or a new one, and returns the slot number (1..255). The caller
// has checked SlottedBlockHasRoom.
int InsertIntoSlottedBlock(uint8_t* block, size_t blockSize, const uint8_t* record, size_t length);

// Takes the record of `slot`, `length` bytes at `start` (its block byte),
// out of the block: the records below it move up, the bytes freed are
// zeroed, the offsets of the moved records follow, and empty slots at the
// end of the table are dropped. Returns the slot count left. Error 111 when
// the record does not lie inside the record area, shares its start with
// another slot, or does not end where the record above it begins (the
// block's end for the top one): its bytes would then not be its own.
int RemoveFromSlottedBlock(uint8_t* block, size_t blockSize, unsigned slot, size_t start, size_t length);

}  // namespace velk::store
