#include "core/close_channel.h"

#include "core/lookup.h"
#include "platform/platform.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/open_files.h"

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

  file->handleCount -= 1;
  // The kind's part: the handle's record lock and buffers, and for the last
  // handle what the kind keeps for the file (a keyed file writes back
  // everything cached and gives up its header lock; a remote file's server
  // forgets the channel).
  if (channel->backend != nullptr) Attempt([&] { channel->backend->Close(*channel); });
  channel->lockLength = 0;
  channel->lockAddress = 0;
  channel->lockHigh = 0;
  channel->lockLow = 0;
  if (file->handleCount > 0) {
    Attempt([&] { ReleaseCall(service); });
    return;
  }

  // The last handle. A remote file has no descriptor of this process.
  if (file->descriptor >= 0) platform::CloseFile(file->descriptor);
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
