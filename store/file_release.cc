/*
 * Undoes an open from the inside out: the channel's engine state and buffers go first, then the
 * descriptor, then the FileControl.
 */
#include "store/file_release.h"

#include "platform/platform.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/file_open.h"

namespace velk::store {

void FreeChannelBuffers(Channel& channel) noexcept {
  channel.engineState.reset();
  channel.recordImage = {};
  channel.recordCopy = {};
  channel.workImage = {};
}

void DestroyFileControl(FileControl* file, Channel& channel) noexcept {
  if (file == nullptr) return;
  if (file->fileType == kKindKeyed) {
    try {
      ReleaseKeyedFile(*file, channel);
    } catch (...) {
    }
  } else {
    FreeChannelBuffers(channel);
  }
  // Closed only after the keyed release, which may still write blocks and the header through it.
  if (file->descriptor >= 0) platform::CloseFile(file->descriptor);
  file->descriptor = -1;
  if (file->channel == &channel) file->channel = nullptr;
  delete file;
}

}  // namespace velk::store
