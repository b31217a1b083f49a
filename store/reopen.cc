#include "store/reopen.h"

#include "base/error.h"
#include "platform/platform.h"
#include "store/channel.h"
#include "store/file_map.h"
#include "store/file_control.h"
#include "store/library_settings.h"
#include "store/update_protocol.h"

namespace velk::store {
namespace {

platform::Access AccessOf(const Channel& channel) {
  if (channel.channelFlags & kChannelReadOnly) return platform::Access::kReadOnly;
  if (channel.channelFlags & kChannelWriteOnly) return platform::Access::kWriteOnly;
  return platform::Access::kReadWrite;
}

// Gives up the header lock (it would go with the descriptor) and closes it.
int CloseForReopen(FileControl& file) {
  if (file.fileType == kKindKeyed) UnlockHeader(file);
  // The map holds the open file description, and with it the description's
  // locks and sharing mode: it goes with the descriptor.
  ReleaseFileMap(file);
  int old = file.descriptor;
  if (old >= 0) platform::CloseFile(old);
  return old;
}

// Makes `fd` the file's descriptor; cached buffers follow it.
void Adopt(FileControl& file, int old, int fd) {
  file.descriptor = fd;
  if (file.fileType != kKindKeyed) return;
  file.segmentDescriptors[0] = fd;
  for (auto& b : file.pool) {
    if (b->owner == old) b->owner = fd < 0 ? kOwnerEmpty : fd;
    if (b->osFile == old) b->osFile = fd;
  }
  if (fd >= 0) CheckMappedSize(file);
}

}  // namespace

void ReopenExclusive(FileControl& file, const Channel& channel, int rounds, unsigned pauseMilliseconds) {
  const int old = CloseForReopen(file);
  const platform::Access access = AccessOf(channel);
  for (int round = 0; round < rounds; ++round) {
    int fd = platform::OpenFile(file.path.c_str(), access, platform::Share::kNone);
    if (fd >= 0) {
      Adopt(file, old, fd);
      return;
    }
    fd = platform::OpenFile(file.path.c_str(), access, platform::Share::kFull);
    if (fd >= 0) {
      Adopt(file, old, fd);
      RaiseError(kErrBusy);  // another user has the file open
    }
    if (pauseMilliseconds != 0) platform::SleepMilliseconds(pauseMilliseconds);
  }
  Adopt(file, old, -1);
  RaiseError(kErrDirectory);
}

void ReopenShared(FileControl& file, const Channel& channel, int rounds, unsigned pauseMilliseconds) {
  const int old = CloseForReopen(file);
  const platform::Access access = AccessOf(channel);
  const platform::Share share = LibrarySwitchOn(kOptionNoSharing) ? platform::Share::kNone : platform::Share::kFull;
  for (int round = 0; round < rounds; ++round) {
    int fd = platform::OpenFile(file.path.c_str(), access, share);
    if (fd >= 0) {
      Adopt(file, old, fd);
      return;
    }
    if (pauseMilliseconds != 0) platform::SleepMilliseconds(pauseMilliseconds);
  }
  Adopt(file, old, -1);
  RaiseError(kErrDirectory);
}

}  // namespace velk::store
