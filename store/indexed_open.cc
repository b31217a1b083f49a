#include "store/indexed_open.h"

#include <memory>

#include "core/error.h"
#include "platform/platform.h"
#include "store/byte_order.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/file_release.h"

namespace velk::store {
namespace {

namespace ih = indexed_header;

void SetUpIndexedChannel(FileControl& file, Channel& channel) {
  channel.storedRecordSize = file.recordLength;
  channel.recordImage.assign(static_cast<size_t>(file.recordLength), 0);
  channel.currentIndex = 0;
  channel.byteOffset = static_cast<int32_t>(ih::kFirstRecord);
  file.channel = &channel;
}

}  // namespace

FileControl& OpenIndexedFile(OpenRequest& request) {
  Channel& channel = *request.channel;
  if (request.shared != nullptr) {
    try {
      SetUpIndexedChannel(*request.shared, channel);
    } catch (...) {
      FreeChannelBuffers(channel);
      throw;
    }
    return *request.shared;
  }

  FileControl* file;
  try {
    file = new FileControl;
  } catch (...) {
    platform::CloseFile(request.descriptor);
    throw;
  }
  try {
    const uint8_t* h = request.header;
    file->descriptor = request.descriptor;
    file->fileType = kKindIndexed;
    file->path = request.path;
    file->recordLength = GetU16(h + ih::kRecordLength);
    file->recordLimit = GetS32(h + ih::kMaxRecords);
    file->recordCount = GetS32(h + ih::kRecordCount);
    file->separator = SeparatorOf(h[ih::kFileFlags], h[ih::kSeparatorByte]);
    SetUpIndexedChannel(*file, channel);
  } catch (...) {
    DestroyFileControl(file, channel);
    throw;
  }
  return *file;
}

}  // namespace velk::store
