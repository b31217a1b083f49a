#include "store/update_protocol.h"

#include <cstring>

#include "base/error.h"
#include "platform/platform.h"
#include "store/block_cache.h"
#include "base/coding.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/file_map.h"
#include "store/os_locks.h"
#include "store/record_locks.h"
#include "store/rollback_journal.h"
#include "store/segment_files.h"
#include "store/library_settings.h"

namespace velk::store {
namespace {

namespace kh = keyed_header;

// Header bytes 8..255: the part of the main header that changes after
// creation (bytes 0..7 are never rewritten).
constexpr size_t kHeaderBodyOffset = 8;
constexpr size_t kHeaderBodyLength = kHeaderMainSize - kHeaderBodyOffset;
static_assert(kHeaderBodyLength == 248);

constexpr uint16_t kUpdatesBeforeFlush = 29999;

void ReleaseHeaderRegion(FileControl& file) {
  file.flags &= ~kFlagHeaderLocked;
  UnlockRange(file.descriptor, kKeyedHeaderLockOffset, kKeyedHeaderLockLength);
}

void ReleaseOperationLock(FileControl& file, Channel& channel) {
  if (channel.opLockLength == 0) return;
  uint32_t address = channel.lockAddress, high = channel.lockHigh, low = channel.lockLow;
  int32_t length = channel.lockLength;
  channel.lockAddress = channel.opLockAddress;
  channel.lockLength = channel.opLockLength;
  channel.opLockAddress = 0;
  channel.opLockLength = 0;
  try {
    UnlockRecord(file, channel);
  } catch (...) {
    channel.lockAddress = address, channel.lockLength = length;
    channel.lockHigh = high, channel.lockLow = low;
    throw;
  }
  channel.lockAddress = address, channel.lockLength = length;
  channel.lockHigh = high, channel.lockLow = low;
}

bool HeldExclusively(const FileControl& file) {
  return file.flags & (kFlagExclusiveUse | kFlagHeldExclusively);
}

bool HasDirtyBlocks(const FileControl& file) {
  for (const auto& b : file.pool) {
    if (b->dirty && b->owner == file.descriptor) return true;
  }
  return false;
}

// Nothing of the file waits in memory: what is on disk is the whole file.
bool ConsistentOnDisk(const FileControl& file) {
  return !HasDirtyBlocks(file) && !(file.flags & kFlagHeaderToWrite) && !file.blocksDirty && !file.headerDirty;
}

// Forgets every cached block of the file without writing it.
void DiscardFileBlocks(FileControl& file) {
  for (auto& b : file.pool) {
    if (b->owner != file.descriptor) continue;
    b->owner = kOwnerEmpty;
    b->dirty = false;
    b->journaled = false;
  }
}

// A call that changed the file failed: its changes are dropped from the
// cache, the file on disk is rolled back to its clean point (held under the
// lock) and the lock is given up, so that the next operation reloads the
// header. Never raises: a roll-back that fails leaves the journal live, and
// the next holder of the lock tries again.
void AbandonChanges(FileControl& file) noexcept {
  DiscardFileBlocks(file);
  file.flags &= ~kFlagHeaderToWrite;
  file.blocksDirty = false;
  file.headerDirty = false;
  file.changedInCall = false;
  if (!(file.flags & kFlagHeaderLocked)) return;
  try {
    if (file.journal != nullptr) file.journal->RollBack(file);
  } catch (const Error&) {
  }
  try {
    ReleaseHeaderRegion(file);
  } catch (const Error&) {
  }
}

}  // namespace

void LockHeader(FileControl& file) {
  if (file.flags & kFlagHeaderLocked) return;
  LockRange(file.descriptor, kKeyedHeaderLockOffset, kKeyedHeaderLockLength, true);
  // A live journal seen by the new holder of the lock is the change of a
  // call that never ended (its process died, or this process gave the lock
  // up in the middle of one): the file goes back to its clean point first.
  // The check is a load from the journal's shared map.
  if (file.journal != nullptr && file.journal->Live()) {
    try {
      file.journal->RollBack(file);
    } catch (const Error&) {
      try {
        UnlockRange(file.descriptor, kKeyedHeaderLockOffset, kKeyedHeaderLockLength);
      } catch (const Error&) {
      }
      throw;
    }
    DiscardFileBlocks(file);
    file.flags &= ~kFlagHeaderToWrite;
  }
  int64_t count = static_cast<int64_t>(kHeaderBodyLength);
  if (const uint8_t* mapped = MappedBytes(file, file.descriptor, kHeaderBodyOffset, kHeaderBodyLength, true)) {
    std::memcpy(file.header.data() + kHeaderBodyOffset, mapped, kHeaderBodyLength);
  } else {
    count = platform::ReadAt(file.descriptor, file.header.data() + kHeaderBodyOffset, kHeaderBodyLength,
                             kHeaderBodyOffset);
  }
  if (count != static_cast<int64_t>(kHeaderBodyLength)) {
    try {
      UnlockRange(file.descriptor, kKeyedHeaderLockOffset, kKeyedHeaderLockLength);
    } catch (const Error&) {
    }
    if (count < 0) RaiseErrno(static_cast<int>(-count));
    RaiseError(kErrIo);
  }
  if (file.journal != nullptr) file.journal->NoteHeader(file.header.data());
  file.flags |= kFlagHeaderLocked;
}

// Writes header bytes 8..255 when marked and clears the mark; the header
// lock stays as it is. A write that fails leaves the mark when the file has
// a journal: the header is still to be written, and the change is not at a
// clean point. Errors: 3 or the C-runtime error for a short write.
static void WriteMarkedHeader(FileControl& file) {
  if (!(file.flags & kFlagHeaderToWrite)) return;
  if (file.journal != nullptr) file.journal->RecordHeader(file);
  int64_t count = platform::WriteAt(file.descriptor, file.header.data() + kHeaderBodyOffset,
                                    kHeaderBodyLength, kHeaderBodyOffset);
  if (count == static_cast<int64_t>(kHeaderBodyLength)) {
    file.flags &= ~kFlagHeaderToWrite;
    if (file.journal != nullptr) file.journal->NoteHeader(file.header.data());
    return;
  }
  if (file.journal == nullptr) file.flags &= ~kFlagHeaderToWrite;
  if (count < 0) RaiseErrno(static_cast<int>(-count));
  RaiseError(kErrIo);
}

void UnlockHeader(FileControl& file) {
  try {
    WriteMarkedHeader(file);
  } catch (const Error&) {
    // With a journal the lock stays: the caller rolls the change back under
    // it (or, at a close, the next holder of the lock does), so that nothing
    // half-written is ever taken for a clean point.
    if (file.journal == nullptr && (file.flags & kFlagHeaderLocked)) {
      try {
        ReleaseHeaderRegion(file);
      } catch (const Error&) {
      }
    }
    throw;
  }
  // A clean point: everything is written. A block that could not be written
  // leaves the journal live, and the next holder of the lock rolls back.
  if ((file.flags & kFlagHeaderLocked) && file.journal != nullptr && !HasDirtyBlocks(file)) {
    file.journal->Commit(file);
  }
  if (file.flags & kFlagHeaderLocked) ReleaseHeaderRegion(file);
}

void BeginUpdate(FileControl& file) {
  if (file.flags & kFlagHeaderLocked) return;  // header copy and cache are current
  const uint8_t segmentCount = file.header[kh::kSegmentCount];
  LockHeader(file);
  const uint8_t* h = file.header.data();
  file.recordCount = GetS32(h + kh::kRecordCount);
  file.autoIncrement = GetU32(h + kh::kAutoIncrement);
  if (h[kh::kSegmentCount] != segmentCount) file.segmentSize = ComputeSegmentSize(file);
  const uint32_t count = kh::UpdateCount(h);
  if (count == file.seenUpdateCount) return;
  // Another process has changed the file: nothing cached can be trusted,
  // and it may have grown or been cut.
  DropFileBlocks(file);
  file.seenUpdateCount = count;
  CheckMappedSize(file);
}

void EndUpdate(FileControl& file) {
  if (file.channel != nullptr) {
    // The change is counted before the operation lock goes, so that a failing
    // release cannot hide a change from other processes.
    if (file.blocksDirty || file.headerDirty) {
      uint8_t* h = file.header.data();
      const uint32_t count = kh::UpdateCount(h) + 1;
      kh::SetUpdateCount(h, count);
      file.seenUpdateCount = count;
      PutU32(h + kh::kAutoIncrement, file.autoIncrement);
      if (file.fileFlags & kh::kUpdateCheckKept) {
        kh::StoreUpdateCheck(h);
      } else {
        h[kh::kFileFlags] &= static_cast<uint8_t>(~kh::kUpdateCheckKept);
        h[kh::kUpdateCheck] = 0;
        h[kh::kUpdateCheck + 1] = 0;
      }
      file.flags |= kFlagHeaderToWrite;
      file.blocksDirty = false;
      file.headerDirty = false;
      file.changedInCall = true;
    }
    // Data set aside for a long record lives until the next operation ends.
    file.channel->stringChain.clear();
    ReleaseOperationLock(file, *file.channel);
  }
  if (file.headerDirty) file.flags |= kFlagHeaderToWrite;
  if (!(file.flags & kFlagExclusiveUse)) {
    const uint16_t before = CountUpdate();
    if (before > kUpdatesBeforeFlush) FlushAllBlocks(&file, kOwnerEmpty, nullptr);
  }
}

void EndCall(FileControl& file, bool failed) {
  if (file.fileType != kKindKeyed) return;
  // Changed in this call: an update counted, one under way, a direct
  // write, or (a shared file starts every call at a clean point) any write.
  const bool journalLive = file.journal != nullptr && file.journal->Live();
  if (failed && (file.changedInCall || file.blocksDirty || file.headerDirty ||
                 (journalLive && !HeldExclusively(file)))) {
    AbandonChanges(file);
    return;
  }
  file.changedInCall = false;
  if (HeldExclusively(file)) {
    // A clean point of a file held exclusively: a call that leaves nothing
    // dirty.
    if (file.journal != nullptr && (file.flags & kFlagHeaderLocked) && ConsistentOnDisk(file)) {
      file.journal->Commit(file);
    }
    return;
  }
  try {
    if (file.blocksDirty || file.headerDirty) EndUpdate(file);
    if (file.journal != nullptr && (file.flags & kFlagHeaderLocked)) {
      // Everything the call is about to write saved in one write of the
      // journal, before any of it is overwritten.
      file.journal->Hold();
      for (auto& b : file.pool) {
        if (!b->dirty || b->owner != file.descriptor) continue;
        if (file.blockForm != nullptr) file.blockForm->BeforeWrite(*b);
        try {
          JournalBlockWrite(file, *b, true);
        } catch (...) {
          if (file.blockForm != nullptr) file.blockForm->AfterWrite(*b);
          throw;
        }
        if (file.blockForm != nullptr) file.blockForm->AfterWrite(*b);
      }
      if (file.flags & kFlagHeaderToWrite) file.journal->RecordHeader(file);
      file.journal->Release(file);
    }
    for (auto& b : file.pool) {
      if (b->dirty && b->owner == file.descriptor) WriteBackBlock(file, *b);
    }
    UnlockHeader(file);
  } catch (const Error&) {
    // Half the call's work on disk is worse than none of it.
    AbandonChanges(file);
    throw;
  }
}

void WriteBackHeldFile(FileControl& file) {
  if (file.fileType != kKindKeyed || !HeldExclusively(file)) return;
  for (auto& b : file.pool) {
    if (b->dirty && b->owner == file.descriptor) WriteBackBlock(file, *b);
  }
  WriteMarkedHeader(file);
  // Everything is on disk: a clean point, so that a process killed from now
  // on is not rolled back past what it has reported done.
  if (file.journal != nullptr && (file.flags & kFlagHeaderLocked) && ConsistentOnDisk(file)) {
    file.journal->Commit(file);
  }
}

UpdateGuard::UpdateGuard(FileControl& file) : file_(file) { BeginUpdate(file); }

UpdateGuard::~UpdateGuard() {
  if (ended_) return;
  try {
    EndUpdate(file_);
  } catch (...) {
    // The error that is unwinding the operation is the one to report.
  }
}

void UpdateGuard::End() {
  ended_ = true;
  EndUpdate(file_);
}

}  // namespace velk::store
