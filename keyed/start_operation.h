// The first step of every engine call on a keyed file.
#pragma once

namespace velk::keyed {

struct EngineCall;

// Begins an engine call: clears the key search path, then the store's part
// (store/start_operation.h): counts the call, clears the change flags of the
// update, forgets the record image last loaded, and has every other
// FileControl of the same physical file write back and empty its cached
// blocks, so that this call reads current blocks.
// Errors: those of store::StartOperation (193, 8, 104).
void StartOperation(EngineCall& call);

}  // namespace velk::keyed
