#include "core/close_channel.h"

#include "core/lookup.h"
#include "core/remote_calls.h"
#include "platform/platform.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/file_open.h"
#include "store/file_release.h"
#include "store/open_files.h"
#include "store/record_locks.h"

namespace velk {
namespace {

// A failing step must not keep the handle open: its error is dropped and
// the close goes on.
template <class Step>
void Attempt(Step step) noexcept {
  try {
    step();
  } catch (...) {
  }
}

}  // namespace

void CloseChannel(ServiceRecord& service) noexcept {
  store::FileControl* file = service.currentFile;
  store::Channel* channel = service.currentChannel != nullptr ? service.currentChannel : file->channel;
  const bool remote = service.isRemote || file->fileType == store::kKindRemote;

  if (!remote && channel->lockLength != 0) {
    Attempt([&] { store::UnlockRecord(*file, *channel); });
  }
  channel->lockLength = 0;
  channel->lockAddress = 0;
  channel->lockHigh = 0;
  channel->lockLow = 0;

  file->handleCount -= 1;
  switch (file->fileType) {
    case store::kKindKeyed:
      // The last handle writes back everything cached and gives up the
      // header lock; any handle gives back its own buffers.
      Attempt([&] { store::ReleaseKeyedFile(*file, *channel); });
      break;
    case store::kKindIndexed:
      store::FreeChannelBuffers(*channel);
      break;
    case store::kKindRemote:
      // The close request; its failures do not keep the handle open.
      CloseRemoteFile(service);
      break;
    default:
      break;
  }
  if (file->handleCount > 0) {
    Attempt([&] { ReleaseCall(service); });
    return;
  }

  // The last handle. A remote file has no descriptor of this process.
  if (!remote && file->descriptor >= 0) platform::CloseFile(file->descriptor);
  file->descriptor = -1;
  if (service.ownsFile) {
    Attempt([&] { file->ownership.HandOn(service.wakeSignal); });
    service.ownsFile = false;
  }
  store::UnlinkOpenFile(file);
  delete file;
  service.currentFile = nullptr;
  service.currentChannel = nullptr;
  service.inCall = false;
}

}  // namespace velk
