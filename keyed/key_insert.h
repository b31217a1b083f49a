// Inserting one entry into a key tree, splitting full blocks on the way up.
#pragma once

#include <cstdint>

#include "keyed/engine_call.h"

namespace velk::keyed {

// Inserts the entry (pointer, value) into key k at the position that the
// KeyPath holds: the path must be the one FindInsertPlace for `value` on
// key k left immediately before (the leaf level's index is where the entry goes).
// `value` is a key buffer of key k; it may be any buffer of the handle.
//
// An empty path (an empty tree) makes a root leaf holding the end-of-file
// entry, whose pointer is the old root slot value, and the entry goes in
// front of it. A full block (entry count = capacity c) is split first: the
// first f = (c + 3) / 4 entries, or, when the insert index b is at least f,
// min(b, c - f) entries, move to a new block; the old block keeps its address
// and its higher entries, and the new block's highest key goes into the
// parent with the new block's address (a new root when there is no parent).
// The entry then goes into whichever block holds its place.
//
// Afterwards the handle's position in key k is the new entry. The KeyPath is
// left as the descent and the splits made it: after a split that keeps the
// entry in the old block it does not lead to the entry, so a caller that
// needs the path searches again. Returns the path depth. Sets headerDirty
// (the root slot may change) and blocksDirty.
// Errors: 106 for a block holding more entries than its capacity or a path
// index outside its block, or a tree that would grow beyond 16 levels; those
// of AllocateBlock (16 when the file cannot grow) and of block reads.
int InsertEntry(EngineCall& call, int k, const uint8_t* value, int32_t pointer);

}  // namespace velk::keyed
