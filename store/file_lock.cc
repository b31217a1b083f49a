#include "store/file_lock.h"

#include "base/error.h"
#include "store/block_cache.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/record_locks.h"
#include "store/reopen.h"
#include "store/update_protocol.h"

namespace velk::store {
namespace {

constexpr uint32_t kHeldFlags = kFlagExclusiveUse | kFlagHeldExclusively;

// Writes every dirty block of every open keyed file of the process; for a
// keyed `file` this also ends its header update and gives up its header lock.
void FlushProcessBlocks(FileControl& file, const LockWait& wait) {
  FileControl* own = file.fileType == kKindKeyed ? &file : nullptr;
  FlushAllBlocks(own, -1, wait.turn);
}

}  // namespace

void LockLocalFile(Channel& channel, const LockWait& wait) {
  FileControl& file = *channel.file;
  FlushProcessBlocks(file, wait);
  UnlockRecord(file, channel);
  ReopenExclusive(file, channel, wait.rounds, wait.pauseMilliseconds);
  file.flags |= kHeldFlags;
}

void UnlockLocalFile(Channel& channel, const LockWait& wait) {
  FileControl& file = *channel.file;
  if (!(file.flags & kFlagExclusiveUse)) RaiseError(kErrFileState);
  UnlockRecord(file, channel);
  file.flags &= ~kHeldFlags;
  FlushProcessBlocks(file, wait);
  if (file.fileType == kKindKeyed && (file.flags & kFlagHeaderLocked)) UnlockHeader(file);
  ReopenShared(file, channel, wait.rounds, wait.pauseMilliseconds);
}

}  // namespace velk::store
