#include "core/indexed_calls.h"

#include <cstring>

#include "core/service_record.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/indexed_file.h"

namespace velk {

void WriteIndexedRecord(ServiceRecord& call, const DataRef& record) {
  store::FileControl& file = *call.currentFile;
  store::Channel& channel = *call.currentChannel;
  if (channel.recordImage.size() < static_cast<size_t>(file.recordLength)) {
    channel.recordImage.resize(static_cast<size_t>(file.recordLength));
  }
  // The caller may pass back the buffer of its last read: the bytes can
  // overlap the record buffer.
  if (record.length > 0) std::memmove(channel.recordImage.data(), record.data, static_cast<size_t>(record.length));
  channel.imageLength = record.length;
  store::WriteIndexed(file, channel);
}

}  // namespace velk
