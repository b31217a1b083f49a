/*
 * Manages the one record lock a channel can hold, kept as an address and length in the channel
 * and, unless the file is in exclusive use, as an OS byte-range lock. LockRecord goes straight to
 * the OS lock, while LockRecordChecked follows the call's options and searches the channel table
 * first. UnlockRecord reverses either, and choosing the wide or plain form from the same header
 * byte makes the unlock match the lock.
 */
#include "store/record_locks.h"

#include "base/error.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/os_locks.h"

namespace velk::store {
namespace {

bool UsesWideRecordLocks(const FileControl& file) {
  return file.fileType == kKindKeyed && file.header[keyed_header::kSegmentCount] == 255;
}

void TakeRecordLock(FileControl& file, uint32_t address) {
  if (UsesWideRecordLocks(file)) {
    LockRange64(file.descriptor, 0, address, 1);
  } else {
    LockRange(file.descriptor, address, 1, false);
  }
}

}  // namespace

// Moves the channel's lock to this address; asking again for the record already held costs
// nothing.
void LockRecord(FileControl& file, Channel& channel, uint32_t address) {
  // After UnlockRecord lockAddress is 0, which is never a record address.
  if (channel.lockAddress == address) return;
  if (channel.lockLength != 0) UnlockRecord(file, channel);
  // Exclusive use skips the OS call, yet the channel still records the lock below.
  if (!(file.flags & kFlagExclusiveUse)) TakeRecordLock(file, address);
  channel.lockAddress = address;
  channel.lockLength = 1;
}

// Ends with a lock on the record, or with none when the options or exclusive use rule it out. A
// lock on a different record is given up in either case.
void LockRecordChecked(FileControl& file, Channel& channel, const CallOptions& options,
                       uint32_t address) {
  if (channel.lockLength != 0 && channel.lockAddress != address) UnlockRecord(file, channel);
  // Drops even a lock on this same record, which is then checked and taken afresh unless the read
  // is without lock.
  if (options.lockOptions & kReleasePreviousLock) UnlockRecord(file, channel);
  if (channel.lockLength != 0 || (file.flags & kFlagExclusiveUse) ||
      (options.lockOptions & kReadWithoutLock)) {
    return;
  }
  if (RangeInUse(file, &channel, address, 1)) RaiseError(kErrBusy);
  if (!(file.flags & kFlagExclusiveUse)) TakeRecordLock(file, address);
  channel.lockAddress = address;
  channel.lockLength = 1;
}

void UnlockRecord(FileControl& file, Channel& channel) {
  if (channel.lockLength == 0) return;
  uint32_t address = channel.lockAddress;
  int32_t length = channel.lockLength;
  // Cleared before the OS call, so if the unlock raises, the channel no longer claims the record.
  // The address and length were saved above for that call.
  channel.lockLength = 0;
  channel.lockAddress = 0;
  channel.lockHigh = 0;
  channel.lockLow = 0;
  // A length of -1 ends here, with the channel cleared and no OS unlock made.
  if (length == -1 || (file.flags & kFlagExclusiveUse)) return;
  if (UsesWideRecordLocks(file)) {
    UnlockRange64(file.descriptor, 0, address, length);
  } else {
    UnlockRange(file.descriptor, address, length);
  }
}

bool RangeInUse(const FileControl& file, const Channel* self, uint32_t offset, int32_t length) {
  // Only this process's other handles on the file can hold a lock the OS
  // cannot see; a file whose one handle is the caller's own has none.
  if (self != nullptr && self->file == &file && file.handleCount == 1) return false;
  // Proper interval overlap; lengths of 0 or less cover nothing.
  int64_t start = offset, end = start + length;
  for (const Channel& entry : ChannelTable()) {
    if (entry.file != &file || &entry == self || entry.lockLength <= 0) continue;
    int64_t lockStart = entry.lockAddress, lockEnd = lockStart + entry.lockLength;
    // Ends are exclusive: a lock on 100 to 109 has end 110, so it conflicts with a range starting
    // at 109 but not with one starting at 110.
    if (start < lockEnd && lockStart < end) return true;
  }
  return false;
}

}  // namespace velk::store
