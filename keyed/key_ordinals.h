// Converting between an entry of a key and its 0-based ordinal in key order.
//
// Index blocks keep no counts, so both directions walk the tree depth-first
// from the root in key order, using the KeyPath as the stack, and read every
// leaf before the entry. Every leaf entry counts, the end-of-file entry
// included. The walk keeps to the guards of key_walk.h.
#pragma once

#include <cstdint>

#include "keyed/engine_call.h"

namespace velk::keyed {

// The entry with ordinal n of key k: 0 (the found fields name it), or 2 when
// n is negative, reaches the end-of-file entry (the found fields name it) or
// lies beyond it, or the tree is empty. Errors: those of ReadBlock, 106 and
// 107 for a damaged tree.
int EntryAtOrdinal(EngineCall& call, int k, int64_t n);

// The ordinal of the entry named by foundBlock and foundIndex. Errors: 107
// when the walk does not meet foundBlock; those of EntryAtOrdinal.
int64_t OrdinalOfEntry(EngineCall& call, int k);

}  // namespace velk::keyed
