// The whole-file lock and the record unlock of local files: the work of
// VelkFileLock, VelkFileUnlock and VelkRecordUnlock once the handle is found.
//
// A file held for exclusive use (flags bit 2: VelkFileLock, or the exclusive
// bit of VelkOpen) is this handle's alone, in this process and outside it:
// its descriptor is open without sharing, and it takes no record locks.
//
//   shared --FileLockLocal (sole handle; exclusive reopen)--> exclusive
//   exclusive --FileUnlockLocal (flush, header lock released; shared
//               reopen)--> shared
//
// Each function runs inside a file call's frame and raises on failure.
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

// VelkFileLock on a local file, after FileLockNeeded: writes back every
// dirty block of the process, releases the handle's record lock and reopens
// the file without sharing: error 0 at once when another process has it open
// (the file stays open with sharing), error 6 when it cannot be opened in all
// rounds. Errors of the write-back (8, C-runtime errors, 49, 191, 192).
void FileLockLocal(ServiceRecord& call);

// VelkFileUnlock on a local file: error 14 when it is not held for exclusive
// use. Releases the handle's record lock, writes back every dirty block,
// gives up the header lock and reopens the file with full sharing (error 6
// when that fails in all rounds).
void FileUnlockLocal(ServiceRecord& call);

// VelkRecordUnlock on a local file: releases the handle's record lock, if any.
void RecordUnlockLocal(ServiceRecord& call);

}  // namespace velk
