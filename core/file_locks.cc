#include "core/file_locks.h"

#include "base/error.h"
#include "core/service_record.h"
#include "store/block_cache.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/library_settings.h"
#include "store/record_locks.h"
#include "store/reopen.h"
#include "store/update_protocol.h"

namespace velk {
namespace {

constexpr uint32_t kHeldFlags = store::kFlagExclusiveUse | store::kFlagHeldExclusively;

// Writes every dirty block of every open keyed file of the process; for a
// keyed `file` this also ends its header update and gives up its header lock.
void FlushProcessBlocks(ServiceRecord& call, store::FileControl& file) {
  store::FileControl* own = file.fileType == store::kKindKeyed ? &file : nullptr;
  store::FlushAllBlocks(own, -1, store::Multithreaded() ? &call.wakeSignal : nullptr);
}

}  // namespace

ReopenTiming& FileLockReopenTiming() {
  static ReopenTiming timing;
  return timing;
}

bool FileLockNeeded(const ServiceRecord& call) {
  const store::FileControl& file = *call.currentFile;
  if (file.handleCount == 1 && (file.flags & store::kFlagExclusiveUse)) return false;
  if (file.handleCount > 1) RaiseError(kErrBusy);
  return true;
}

void FileLockLocal(ServiceRecord& call) {
  store::FileControl& file = *call.currentFile;
  store::Channel& channel = *call.currentChannel;
  FlushProcessBlocks(call, file);
  store::UnlockRecord(file, channel);
  const ReopenTiming& timing = FileLockReopenTiming();
  store::ReopenExclusive(file, channel, timing.rounds, timing.pauseMilliseconds);
  file.flags |= kHeldFlags;
}

void FileUnlockLocal(ServiceRecord& call) {
  store::FileControl& file = *call.currentFile;
  store::Channel& channel = *call.currentChannel;
  if (!(file.flags & store::kFlagExclusiveUse)) RaiseError(kErrFileState);
  store::UnlockRecord(file, channel);
  file.flags &= ~kHeldFlags;
  FlushProcessBlocks(call, file);
  if (file.fileType == store::kKindKeyed && (file.flags & store::kFlagHeaderLocked)) store::UnlockHeader(file);
  const ReopenTiming& timing = FileLockReopenTiming();
  store::ReopenShared(file, channel, timing.rounds, timing.pauseMilliseconds);
}

void RecordUnlockLocal(ServiceRecord& call) { store::UnlockRecord(*call.currentFile, *call.currentChannel); }

}  // namespace velk
