/*
 * Adds records to and removes them from a block image whose slot table grows up while its records
 * grow down. Room checks, inserts and removals start with ReadTable, which derives the lowest
 * record byte from the slot and free counts and rejects a table that disagrees with it. Slot
 * numbers stay fixed while records move, so only the stored offsets change.
 */
#include "store/slotted_block.h"

#include <algorithm>
#include <cstring>

#include "base/error.h"
#include "store/block_buffer.h"
#include "base/coding.h"

namespace velk::store {
namespace {

struct Table {
  unsigned slots = 0;
  size_t free = 0;
  size_t recordsStart = 0;  // block byte of the lowest record
};

size_t SlotOffsetAt(unsigned slot) { return kSlottedBase + 2 * slot; }

Table ReadTable(const uint8_t* block, size_t blockSize) {
  Table t;
  t.slots = block[kBlockCountOffset];
  t.free = GetU16(block + kSlottedFreeOffset);
  // With 3 slots and 100 free bytes the lowest record starts at byte 6 + 2 + 6 + 100 = 114.
  t.recordsStart = kSlottedBase + 2 + 2 * size_t{t.slots} + t.free;
  if (t.recordsStart > blockSize) RaiseCorruption(kErrRecordUnreadable);
  CheckSlotsInRecordArea(block, blockSize, t.slots, t.recordsStart);
  return t;
}

}  // namespace

void CheckSlotsInRecordArea(const uint8_t* block, size_t blockSize, unsigned slots, size_t recordsStart) {
  for (unsigned s = 1; s <= slots; ++s) {
    const size_t offset = GetU16(block + SlotOffsetAt(s));
    if (offset != 0 && (kSlottedBase + offset < recordsStart || kSlottedBase + offset >= blockSize)) {
      RaiseCorruption(kErrRecordUnreadable);
    }
  }
}

void InitSlottedBlock(uint8_t* block, size_t blockSize) {
  block[kBlockCountOffset] = 0;
  PutU16(block + kSlottedFreeOffset, static_cast<uint16_t>(blockSize - 8));
}

bool SlottedBlockHasRoom(const uint8_t* block, size_t blockSize, size_t length) {
  const Table t = ReadTable(block, blockSize);
  // The 2 bytes for a new slot are demanded even when an empty slot could be reused, so the answer
  // errs towards no.
  return t.free >= length + 2 && t.slots < static_cast<unsigned>(kMaxSlots);
}

int InsertIntoSlottedBlock(uint8_t* block, size_t blockSize, const uint8_t* record, size_t length) {
  Table t = ReadTable(block, blockSize);
  unsigned slot = 0;
  for (unsigned s = 1; s <= t.slots; ++s) {
    if (GetU16(block + SlotOffsetAt(s)) == 0) {
      slot = s;
      break;
    }
  }
  if (slot == 0) {
    if (t.free < 2 || t.slots >= static_cast<unsigned>(kMaxSlots)) RaiseError(kErrInternal);
    slot = ++t.slots;
    // The new slot's 2 bytes come off the low end of the free area, before the record's length is
    // tested.
    t.free -= 2;
    block[kBlockCountOffset] = static_cast<uint8_t>(t.slots);
  }
  if (t.free < length) RaiseError(kErrInternal);
  // The record goes to the top of the free area, just below the lowest record.
  const size_t offset = 2 * size_t{t.slots} + 2 + t.free - length;
  std::memcpy(block + kSlottedBase + offset, record, length);
  // In an empty 512-byte block a 20-byte record gets slot 1: free drops from 504 to 502, the
  // offset is 2 + 2 + 502 - 20 = 486, and the record fills bytes 492 to 511.
  PutU16(block + SlotOffsetAt(slot), static_cast<uint16_t>(offset));
  PutU16(block + kSlottedFreeOffset, static_cast<uint16_t>(t.free - length));
  return static_cast<int>(slot);
}

int RemoveFromSlottedBlock(uint8_t* block, size_t blockSize, unsigned slot, size_t start, size_t length) {
  Table t = ReadTable(block, blockSize);
  if (slot == 0 || slot > t.slots || start < t.recordsStart || start + length > blockSize) {
    RaiseCorruption(kErrRecordUnreadable);
  }
  size_t above = blockSize;  // where the record above this one begins
  for (unsigned s = 1; s <= t.slots; ++s) {
    const size_t offset = GetU16(block + SlotOffsetAt(s));
    if (s == slot || offset == 0) continue;
    const size_t other = kSlottedBase + offset;
    if (other == start) RaiseCorruption(kErrRecordUnreadable);
    if (other > start) above = std::min(above, other);
  }
  if (start + length != above) RaiseCorruption(kErrRecordUnreadable);
  // Close the gap: everything between the lowest record and this one moves
  // up by `length`.
  std::memmove(block + t.recordsStart + length, block + t.recordsStart, start - t.recordsStart);
  std::memset(block + t.recordsStart, 0, length);
  const size_t removed = start - kSlottedBase;
  PutU16(block + SlotOffsetAt(slot), 0);
  for (unsigned s = 1; s <= t.slots; ++s) {
    const size_t offset = GetU16(block + SlotOffsetAt(s));
    // Lower offsets belong to the records just moved. Removing 20 bytes at offset 486 turns a
    // neighbour's 456 into 476.
    if (offset != 0 && offset < removed) PutU16(block + SlotOffsetAt(s), static_cast<uint16_t>(offset + length));
  }
  // Only trailing empty slots can go, since dropping one in the middle would renumber those after
  // it. Each returns its 2 bytes to the adjoining free area.
  while (t.slots > 0 && GetU16(block + SlotOffsetAt(t.slots)) == 0) {
    --t.slots;
    t.free += 2;
  }
  t.free += length;
  block[kBlockCountOffset] = static_cast<uint8_t>(t.slots);
  PutU16(block + kSlottedFreeOffset, static_cast<uint16_t>(t.free));
  return static_cast<int>(t.slots);
}

}  // namespace velk::store
