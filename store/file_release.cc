#include "store/file_release.h"

#include "core/error.h"
#include "platform/platform.h"
#include "store/block_cache.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/keyed_file_list.h"
#include "store/segment_files.h"
#include "store/update_protocol.h"

namespace velk::store {
namespace {

// Keeps the first failure of a sequence of steps that must all run.
class FirstError {
 public:
  template <class Step>
  void Run(Step step) noexcept {
    try {
      step();
    } catch (const Error& error) {
      Keep(error.number());
    } catch (...) {
      Keep(ErrorNumberOfCurrentException());
    }
  }
  void RaiseIfAny() const {
    if (number_ >= 0) RaiseError(number_);
  }

 private:
  void Keep(int number) noexcept {
    if (number_ < 0) number_ = number;
  }
  int number_ = -1;
};

}  // namespace

void FreeChannelBuffers(Channel& channel) noexcept {
  channel.engineState.reset();
  channel.recordImage = {};
  channel.recordCopy = {};
  channel.workImage = {};
}

void ReleaseKeyedFile(FileControl& file, Channel& channel) {
  FirstError first;
  if (file.handleCount == 0) {
    file.generation += 1;
    // Each dirty buffer on its own: one failed write must not keep the
    // others' changes from the disk.
    for (auto& buffer : file.pool) {
      if (buffer->owner < 0) continue;
      if (buffer->dirty) first.Run([&] { WriteBackBlock(file, *buffer); });
      buffer->owner = kOwnerEmpty;
    }
    first.Run([&] { UnlockHeader(file); });
    FreePool(file);
    CloseSegments(file);
    file.directory.reset();
    first.Run([&] { RemoveKeyedFile(file); });
  }
  FreeChannelBuffers(channel);
  first.RaiseIfAny();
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
  if (file->descriptor >= 0) platform::CloseFile(file->descriptor);
  file->descriptor = -1;
  if (file->channel == &channel) file->channel = nullptr;
  delete file;
}

}  // namespace velk::store
