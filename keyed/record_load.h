// Loading record images: LoadRecord brings one record image into memory with
// every consistency check, and AssembleLongRecord joins the pieces of a long
// record.
//
// The loaded image lives in the file's engine state (KeyedFileState::image);
// FileControl::loadedImage, loadedData, loadedLength, loadedAddress and
// continuation describe it. It stays valid until the next LoadRecord on the
// file and is forgotten (loadedImage null) by StartOperation and by a failed
// load. A caller that needs an image beyond the next load copies it.
#pragma once

#include <cstdint>

#include "keyed/engine_call.h"

namespace velk::keyed {

// Record data handed on: `length` bytes at `data`.
struct RecordData {
  const uint8_t* data = nullptr;
  int32_t length = 0;
};

// Loads the record image at `address`. `afresh` (the pieces of a long record)
// skips the shortcut for the image already loaded. Returns 0 when loaded, or
// 11 for no record there: a deleted fixed-record slot; slot number 0, an
// empty slot, a slot beyond the slot count, or a block that is not a record
// block. Damage is raised (RaiseCorruption):
//   108  a stored size beyond P; a data length beyond RL or negative; bit 15
//        of the data length in a file without long records
//   111  a record shorter than its prefix, or cut short (by the end of the
//        file or of its block) before its stored size or continuation address
//   112  a status byte whose low 7 bits exceed K
//   113  a slot offset that is negative or beyond B - 6
//   114  a fixed-record address that is not a record slot of the file
// Raises also: 0 when another handle of the process or another process holds the
// record's lock (unless the call reads without lock); those of ReadBlock,
// ReadLocked and the lock calls.
//
// Lock rules: a fixed-record image is read with ReadLocked and a map-based
// record is locked with LockRecordChecked, both under the call's lock
// options; unless the call's verb is read-and-lock, write or remove, the
// handle's record lock is released afterwards. A keys-only file (RL 0) has no
// image: the load releases the handle's lock and, for read-and-lock, sets a
// lock that needs no release (lockLength -1).
int LoadRecord(EngineCall& call, uint32_t address, bool afresh = false);

// As LoadRecord, for a caller that takes any record that cannot be loaded as
// absent (following a link that may be stale): true when loaded, false for
// no record or damage. The lock failures are raised as by LoadRecord.
bool TryLoadRecord(EngineCall& call, uint32_t address, bool afresh = false);

// After LoadRecord of the handle's found record left a continuation, the data
// of all its pieces joined in order, in memory of the running call
// (CallWork: valid until the next call on the service begins). The handle's
// record lock, currentRecord and foundRecord are as before, and the main
// record is the image loaded again.
// Errors: 108 when the chain of pieces comes back to a piece already met or
// the joined data would pass 2^31 - 1 bytes; the failures of LoadRecord for
// a piece or for the main record, raised; 120 outside a call.
RecordData AssembleLongRecord(EngineCall& call);

}  // namespace velk::keyed
