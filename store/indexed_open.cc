/*
 * Attaches a channel to a shared FileControl or builds a new one, whose descriptor is closed here
 * on failure.
 */
#include "store/indexed_open.h"

#include <memory>

#include "platform/platform.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/file_open.h"
#include "store/file_release.h"
#include "store/indexed_file.h"

namespace velk::store {

FileControl& OpenIndexedFile(OpenRequest& request) {
  Channel& channel = *request.channel;
  if (request.shared != nullptr) {
    try {
      SetUpIndexedChannel(*request.shared, channel);
    } catch (...) {
      // Other handles may still use the shared FileControl, so only this channel's buffers go.
      FreeChannelBuffers(channel);
      throw;
    }
    return *request.shared;
  }

  std::unique_ptr<FileControl> made;
  try {
    made = CreateIndexedControl(request.descriptor, request.path, request.header);
  } catch (...) {
    // No FileControl owns the descriptor yet; after release(), DestroyFileControl closes it
    // instead.
    platform::CloseFile(request.descriptor);
    throw;
  }
  FileControl* file = made.release();
  try {
    RecoverIndexedFile(*file);
    SetUpIndexedChannel(*file, channel);
  } catch (...) {
    DestroyFileControl(file, channel);
    throw;
  }
  return *file;
}

}  // namespace velk::store
