// The steps of VelkFileLock that come before the handle's backend: the
// reopen's timing and the check every kind of file makes. The lock work of
// local files is store/file_lock.h.
#pragma once

namespace velk {

struct ServiceRecord;

// The reopen's rounds and the pause between them while the file cannot be
// opened at all: 30 rounds of 1000 ms. Process-wide; tests shorten it.
struct ReopenTiming {
  int rounds = 30;
  unsigned pauseMilliseconds = 1000;
};
ReopenTiming& FileLockReopenTiming();

// The checks VelkFileLock makes for every kind of file: false (nothing to
// do) when the handle is the file's sole handle and the file is already held
// for exclusive use; error 0 when other handles of the process have it open.
bool FileLockNeeded(const ServiceRecord& call);

}  // namespace velk
