// The whole-file lock and unlock of a local file (keyed or indexed), the
// work of VelkFileLock and VelkFileUnlock once the handle is found.
//
// A file held for exclusive use (flags bit 2: VelkFileLock, or the exclusive
// bit of VelkOpen) is this handle's alone, in this process and outside it:
// its descriptor is open without sharing, and it takes no record locks.
//
//   shared --LockLocalFile (sole handle; exclusive reopen)--> exclusive
//   exclusive --UnlockLocalFile (flush, header lock released; shared
//               reopen)--> shared
#pragma once

#include <cstdint>

namespace velk::store {

struct Channel;
struct WakeSignal;

// How the lock calls wait: the calling service's signal for the block cache's
// turn (null in single-threaded mode), and the reopen's rounds and pause.
struct LockWait {
  WakeSignal* turn = nullptr;
  int rounds = 30;
  unsigned pauseMilliseconds = 1000;
};

// Writes back every dirty block of the process, releases the handle's record
// lock and reopens the file without sharing: error 0 at once when another
// process has it open (the file stays open with sharing), error 6 when it
// cannot be opened in all rounds. Errors of the write-back (8, C-runtime
// errors, 49, 191, 192).
void LockLocalFile(Channel& channel, const LockWait& wait);

// Error 14 when the file is not held for exclusive use. Releases the handle's
// record lock, writes back every dirty block, gives up the header lock and
// reopens the file with full sharing (error 6 when that fails in all rounds).
void UnlockLocalFile(Channel& channel, const LockWait& wait);

}  // namespace velk::store
