// Deciding which record a call means.
#pragma once

#include <cstdint>
#include <optional>

#include "keyed/engine_call.h"

namespace velk::keyed {

// Locates the record of the call in key k (0..15, or kStorageOrder):
//  - key mode: the caller's key in searchKey (at most keySize bytes, less 4
//    for a key with a suffix, else error 46) is normalised and searched
//    exactly for an alternate key, a key 0 with duplicates or a read and
//    lock; otherwise the handle's current record is tried first
//    (CurrentKeyShortcut);
//  - index mode: the record whose record number is recordIndex, loaded; it
//    must be live (11 otherwise); its key k is built into foundKey and
//    the call switches to key mode;
//  - ordinal mode: the entry with ordinal recordNumber - 1;
//  - kStorageOrder: the next live record stored after the handle's current
//    record; a map-based file never yields a continuation piece;
//  - otherwise (sequential) the entry after the handle's position in key k;
//    at the end the handle's record lock is released.
// Returns 0 (the found fields name the record), 11 or 2, or, in storage
// order, the failure number of LoadRecord. Errors: 46, those of the searches,
// of LoadRecord and of block reads.
int LocateRecord(EngineCall& call, int k);

// Whether the address of a record number can hold no record: beyond the
// file's end or its segments (map-based), or a fixed-record slot that a
// block overlaps. Such a number names no record (error 11 for the callers),
// and its bytes are never read as one. Errors: the C-runtime error of a
// failed read.
bool AddressHoldsNoRecord(EngineCall& call, uint32_t address);

// The next slot of a map-based file after record address `after` (0: from
// the start) whose offset is not 0, in block and slot order across the
// segments in use. Blocks that are not record blocks, or whose read fails,
// are passed over. Errors: 120 for a file without segment geometry.
std::optional<uint32_t> NextStoredSlot(EngineCall& call, uint32_t after);

// The next slot of a fixed-record file after record address `after` (0: from
// the start) that does not lie in a block, using the handle's scan state:
// a scan continues from the slot it returned last, and starts afresh (with a
// new snapshot of EndOfFile) from any other address. Errors: the C-runtime
// error when a probe read fails.
std::optional<uint32_t> NextStoredSlotFixed(EngineCall& call, uint32_t after);

}  // namespace velk::keyed
