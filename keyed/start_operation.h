// The first step of every engine call on a keyed file.
#pragma once

namespace velk::keyed {

struct EngineCall;

// Begins an engine call: counts it (generation + 1), clears the change flags
// of the update and the key search path, and forgets the record image last
// loaded. Then, under the keyed-file list lock, every other FileControl of
// the same physical file (equal stamp; one file can be open under two paths)
// writes back its dirty blocks and empties its cached ones, so that this
// call reads current blocks.
// Errors: 8, 104 or the C-runtime error when such a block cannot be written
// (the blocks not yet visited stay cached).
void StartOperation(EngineCall& call);

}  // namespace velk::keyed
