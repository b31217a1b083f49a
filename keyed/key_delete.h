// Deleting one entry from a key tree, merging underfull blocks and shrinking
// the tree.
#pragma once

#include "keyed/engine_call.h"

namespace velk::keyed {

// Deletes the entry at the leaf end of the KeyPath from key k; the path must
// be the one the search (or step) that reached the entry left immediately
// before.
//
// A block other than the root is underfull when its entry count is at most
// c / 8 + 1 (c the capacity). An underfull block merges with its right
// sibling when their entries fit one block, else with its left sibling when
// they fit; the merged entries stay at the right block's address (whose
// parent entry keeps a key not less than any of them), the left block is
// released, and the parent's entry for it is deleted in turn. An empty block
// without siblings to merge with is released and its parent entry deleted.
// A root left with its end-of-file entry alone is released and its child
// becomes the root (none: the tree is empty, root slot 0).
//
// Sets headerDirty and blocksDirty. The path is not valid afterwards.
// Errors: 110 for a root reduced to one entry that is not the end-of-file
// entry; 106 for a path that does not match the blocks (an index outside its
// block, a parent entry that does not point at the child); 120 for an empty
// path; those of block reads and of ReleaseBlock.
void DeleteEntry(EngineCall& call, int k);

}  // namespace velk::keyed
