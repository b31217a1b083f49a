// Record locks: a handle's lock on one record, held as an operating-system
// byte-range lock in the lock area (os_locks.h) plus the handle's lock state
// in its Channel, which the process's other handles check (RangeInUse)
// because handles sharing one descriptor do not conflict at the OS level.
//
// Lock state of a Channel:
//
//   none (lockLength 0) --LockRecord / LockRecordChecked / WriteLocked--> held
//   held (lockAddress, lockLength) --UnlockRecord, a lock on another
//        address, the record-unlock call, close--> none
//
// lockLength -1 is a lock with nothing to release at the OS level. A file
// open for exclusive use (flags bit 2) takes no OS record locks; library
// option 6 takes none either, while the Channel bookkeeping goes on.
//
// Record and range locks never wait: a lock held elsewhere is error 0 at once.
// Callers own `file` for the call (one thread at a time).
#pragma once

#include <cstdint>

#include "store/call_options.h"

namespace velk::store {

struct Channel;
struct FileControl;

// Locks record `address` for `channel`, releasing the channel's lock on
// another address first. Address 0xFFFFFFFF locks byte 0 of the file; a
// keyed file with SegmentCount 255 uses the 64-bit form. Errors 0, 15.
void LockRecord(FileControl& file, Channel& channel, uint32_t address);

// As LockRecord, honouring the call's lock options and first checking the
// process's other handles: another handle's overlapping lock is error 0
// before any OS call. Errors 0, 15.
void LockRecordChecked(FileControl& file, Channel& channel, const CallOptions& options,
                       uint32_t address);

// Releases the channel's record lock, if any, and clears its lock state
// (the state is cleared even when the OS unlock fails with error 15).
void UnlockRecord(FileControl& file, Channel& channel);

// Whether a handle of this process other than `self` that has `file` open
// holds a record lock overlapping [offset, offset + length).
bool RangeInUse(const FileControl& file, const Channel* self, uint32_t offset, int32_t length);

}  // namespace velk::store
