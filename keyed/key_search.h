// Searching the key trees of a keyed file.
//
// A search descends from the root of key k to a leaf, scanning each block
// from its first entry for the first entry not less than the search key (the
// key order of key_block.h). It leaves the file's KeyPath at the entry
// reached and fills the found fields of the handle's KeyPositionTable.
//
// The tree comes from disk, so a search trusts none of it: a path deeper than
// 16 levels is error 106, a child pointer that names a block already on the
// path, or a block met a second time in one search, is error 107 (a loop, or
// entries that share a child), a child pointer at a block that is not a key
// block is error 106 (ReadBlock), and a climb that reaches the root without
// a further entry (a tree whose levels do not end with their end-of-file
// entries) is error 110. A search reads only blocks and never writes.
#pragma once

#include <cstdint>

#include "keyed/engine_call.h"
#include "keyed/key_block.h"

namespace velk::keyed {

// Searches key k for the key value `search` (a key buffer of k: length byte,
// keySize bytes; it may be any buffer of the handle, searchKey and foundKey
// included). Returns 0 when the entry reached equals it, 11 otherwise.
//
// When no entry of a block is not less than the search key, the search may
// climb: for an alternate key or a key 0 with duplicates, and, when FileFlags
// bit 6 is set, only if `exact` is set. Climbing moves to the next entry of
// the nearest level above that has one and goes on down; without it the
// search ends in that block at index = entry count.
//
// Found fields: foundBlock and foundIndex name the entry reached,
// foundRecord is -its pointer, foundKeyNumber is k, and foundKey holds its
// key value when it is not less than the search key, zeros otherwise. An
// empty tree gives 11 with all of them 0 and KeyPath depth 0.
// Takes the header lock (BeginUpdate). Errors: as above, those of ReadBlock
// and BeginUpdate.
int FindKey(EngineCall& call, int k, const uint8_t* search, bool exact);

// FindKey without climbing: the place where an entry with the value
// `search` belongs, for InsertEntry. A leaf whose index entry in its parent
// is not less than the value takes it, even when all of the leaf's own
// entries are below it (its highest entries were removed): the parent's
// entry stays an upper bound of the leaf, so the parent stays in order
// when the leaf is split. Climbing on to the next leaf would put the value
// above that bound. Returns and errors as FindKey.
int FindInsertPlace(EngineCall& call, int k, const uint8_t* search);

// FindKey with exact set; for a key with a 4-byte suffix the search key is
// given without it and any suffix matches: 0 when the entry reached has the
// search key's length + 4 and begins with its bytes.
int FindKeyExact(EngineCall& call, int k, const uint8_t* search);

// For key 0 only: 0 when `search` is the key of the handle's found record
// (when the last search or step was on key 0) or of its current record, and
// that record, loaded, still builds that key; the found fields then name it.
// 11 otherwise, and the loaded image is forgotten. Errors: those that
// LoadRecord raises.
int CurrentKeyShortcut(EngineCall& call, const uint8_t* search);

// Sets the found fields to entry `index` of `block` (key k). The key value is
// copied into foundKey unless `copyKey` is clear.
void SetFoundEntry(EngineCall& call, const KeyParameters& key, const KeyBlock& block, int index,
                   bool copyKey);

}  // namespace velk::keyed
