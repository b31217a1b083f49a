// The start of every operation on a keyed file that reads or changes its
// blocks, before BeginUpdate.
//
// One physical file can be open in the process through two FileControls
// (two paths that name it); each caches blocks of its own. Before one of
// them works on the file, the blocks the other has changed go to disk and
// its cached copies are dropped, so that neither works on stale images.
#pragma once

namespace velk::store {

struct FileControl;

// Counts the operation (generation + 1), clears the change flags of the
// update and forgets the record image last loaded; then, under the
// keyed-file list lock, writes back and empties every cached block of any
// other FileControl with the same stamp. The keyed engine adds the reset of
// its key search path. Errors: 193 when the list's mutex cannot be taken;
// 8 or 104 when such a block cannot be written back (the blocks not reached
// stay cached).
void StartOperation(FileControl& file);

}  // namespace velk::store
