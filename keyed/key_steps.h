// Moving along a key in key order: to the next or previous entry from a
// handle's position, or by a count.
//
// A position is a block and index (a hint, block 0 = unknown) and a key
// value. The fast paths of NextEntry and PriorEntry trust the hint only when
// the remembered entry is still there: the block is a key block whose entry
// at the index points at the handle's current record and holds the
// position's key value; otherwise the step searches for the key value.
//
// Results: 0 when an entry was reached (the found fields name it), 2 when
// the step ran past either end of the key (the end-of-file entry counts as
// past the end; the found fields then name it, without copying its key).
// The walks keep to the guards of key_walk.h. Errors: those of FindKey and
// of ReadBlock, 106 and 107 for a damaged tree.
#pragma once

#include <cstdint>

#include "keyed/engine_call.h"

namespace velk::keyed {

struct PositionRef {
  uint32_t block = 0;
  int32_t index = 0;
  const uint8_t* keyValue = nullptr;  // a key buffer of the key stepped on
};

PositionRef PositionOf(KeyPositionTable& keys, int k);  // positions[k]
PositionRef FoundPosition(KeyPositionTable& keys);      // the found entry
PositionRef SparePosition(KeyPositionTable& keys);      // spareBlock, spareIndex, searchKey

// The entry after position p in key k. While the handle holds a record lock
// it does not move: the found fields become p and the current record, and
// the result is 0.
int NextEntry(EngineCall& call, int k, const PositionRef& p);

// The entry before position p in key k.
int PriorEntry(EngineCall& call, int k, const PositionRef& p);

// Moves n entries from position p (forward for n > 0, back for n < 0). A
// position whose length byte is 0xFF stands before the first entry (or is the
// end-of-file entry). Steps that could not be taken are left in the path's
// leftover (0 after a successful step): n = -1 from before the first entry
// gives 2 with leftover -1.
int StepEntries(EngineCall& call, int k, const PositionRef& p, int64_t n);

}  // namespace velk::keyed
