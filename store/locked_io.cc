/*
 * Reads and writes record bytes at a file offset while keeping the handle's single record lock in
 * step. Both calls first drop a lock that belongs to another record, then look for conflicting
 * handles in this process, then take the OS lock where one is wanted. Reads are served from the
 * file map when it covers the range and from a positioned read otherwise. A read can leave its
 * lock in place for a later write, while a write gives the lock up once the bytes are out.
 */
#include "store/locked_io.h"

#include <cstring>

#include "base/error.h"
#include "platform/platform.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/file_map.h"
#include "store/os_locks.h"
#include "store/record_locks.h"
#include "store/rollback_journal.h"

namespace velk::store {
namespace {

bool IsFixedRecordKeyed(const FileControl& file) {
  return file.fileType == kKindKeyed && !(file.header[keyed_header::kFileFlags] & keyed_header::kMapBased);
}

// Releases a lock that does not cover exactly this record.
void ReleaseOtherLock(FileControl& file, Channel& channel, uint32_t offset, int32_t length) {
  if (channel.lockLength == 0) return;
  // A 100-byte lock at 4096 is dropped when 60 bytes at 4096 are asked for. In a fixed-record
  // keyed file the one-byte lock at 4096 stays, since there the address alone identifies the
  // record.
  if (channel.lockAddress != offset || (channel.lockLength != length && !IsFixedRecordKeyed(file))) {
    UnlockRecord(file, channel);
  }
}

void TakeRangeLock(FileControl& file, Channel& channel, uint32_t offset, int32_t length) {
  // Must come before the channel fields are set: if the lock is refused, the raise leaves the
  // channel without a lock it does not hold.
  if (!(file.flags & kFlagExclusiveUse)) LockRange(file.descriptor, offset, length, false);
  channel.lockAddress = offset;
  channel.lockLength = length;
}

}  // namespace

int64_t ReadLocked(FileControl& file, Channel& channel, const CallOptions& options,
                   uint32_t offset, void* buffer, int32_t length) {
  if (length < 0) RaiseError(kErrInternal);
  ReleaseOtherLock(file, channel, offset, length);
  if (!(options.lockOptions & kReadWithoutLock)) {
    if (RangeInUse(file, &channel, offset, length)) RaiseError(kErrBusy);
    // Without this option the read only checks for conflicts and takes no new lock, though a lock
    // already held on this record stays.
    if (options.lockOptions & kReleasePreviousLock) {
      UnlockRecord(file, channel);
      TakeRangeLock(file, channel, offset, length);
    }
  }
  // Looked up after the locking, so the bytes are copied while any requested lock is held.
  if (const uint8_t* mapped = MappedBytes(file, file.descriptor, offset, static_cast<size_t>(length))) {
    std::memcpy(buffer, mapped, static_cast<size_t>(length));
    if (length == 0) UnlockRecord(file, channel);
    return length;
  }
  int64_t count = platform::ReadAt(file.descriptor, buffer, static_cast<size_t>(length), offset);
  if (count < 0) {
    UnlockRecord(file, channel);
    RaiseErrno(static_cast<int>(-count));
  }
  if (count == 0) UnlockRecord(file, channel);
  return count;
}

int64_t WriteLocked(FileControl& file, Channel& channel, uint32_t offset, const void* buffer,
                    int32_t length) {
  if (length < 0) RaiseError(kErrInternal);
  ReleaseOtherLock(file, channel, offset, length);
  // A lock still present here covers this record, so the conflict check was already settled when
  // it was taken.
  if (channel.lockLength == 0) {
    // Handles of this process share the descriptor, so the OS lock cannot
    // see their locks: check them first.
    if (RangeInUse(file, &channel, offset, length)) RaiseError(kErrBusy);
    TakeRangeLock(file, channel, offset, length);
  }
  PrepareOverwrite(file, 0, file.descriptor, offset, static_cast<uint64_t>(length));
  int64_t count = platform::WriteAt(file.descriptor, buffer, static_cast<size_t>(length), offset);
  // Released before the result is examined, so a failed write does not leave the record locked.
  UnlockRecord(file, channel);
  if (count < 0) RaiseErrno(static_cast<int>(-count));
  // Uses the count really written, so a short write reports only the end it reached.
  NoteWrittenTo(file, file.descriptor, uint64_t{offset} + static_cast<uint64_t>(count));
  return count;
}

}  // namespace velk::store
