#include "core/indexed_calls.h"

#include <cstring>

#include "core/call_arguments.h"
#include "base/error.h"
#include "core/service_record.h"
#include "store/call_options.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/indexed_file.h"

namespace velk {
namespace {

store::FileControl& FileOf(const ServiceRecord& call) { return *call.currentFile; }
store::Channel& ChannelOf(const ServiceRecord& call) { return *call.currentChannel; }

store::CallOptions OptionsOf(const ServiceRecord& call) {
  return store::CallOptions{static_cast<uint32_t>(call.args.lockOptions)};
}

}  // namespace

bool IsIndexedFile(const ServiceRecord& call) {
  return call.currentFile != nullptr && call.currentFile->fileType == store::kKindIndexed;
}

DataRef ReadIndexedRecord(ServiceRecord& call) {
  store::Channel& channel = ChannelOf(call);
  const int32_t count = store::ReadIndexed(FileOf(call), channel, OptionsOf(call));
  return DataRef{count, channel.recordImage.data()};
}

void WriteIndexedRecord(ServiceRecord& call, const DataRef& record) {
  store::FileControl& file = FileOf(call);
  store::Channel& channel = ChannelOf(call);
  if (channel.recordImage.size() < static_cast<size_t>(file.recordLength)) {
    channel.recordImage.resize(static_cast<size_t>(file.recordLength));
  }
  // The caller may pass back the buffer of its last read: the bytes can
  // overlap the record buffer.
  if (record.length > 0) std::memmove(channel.recordImage.data(), record.data, static_cast<size_t>(record.length));
  channel.imageLength = record.length;
  store::WriteIndexed(file, channel);
}

void SeekIndexedRecord(ServiceRecord& call, int64_t number) {
  store::SeekIndexed(FileOf(call), ChannelOf(call), number, (call.args.callMode & kModeOrdinal) != 0);
}

int32_t IndexedPosition(ServiceRecord& call) {
  return store::CheckIndexedPosition(FileOf(call), ChannelOf(call));
}

int IndexedRead(ServiceRecord& call, DataRef* record) {
  *record = ReadIndexedRecord(call);
  return 1;
}

int IndexedRecordRead(ServiceRecord& call, DataRef* record, int recordNumber, int keyNumber) {
  SeekIndexedRecord(call, recordNumber);
  CheckReadKeyNumber(call, keyNumber);
  return IndexedRead(call, record);
}

int IndexedPositionSeek(ServiceRecord& call, uint64_t position) {
  SeekIndexedRecord(call, static_cast<int64_t>(position));
  return 1;
}

int IndexedNextPosition(ServiceRecord& call, int64_t* position) {
  call.args.positionResult = IndexedPosition(call);
  *position = call.args.positionResult;
  return 1;
}

int IndexedRecordNumber(ServiceRecord& call, int* recordNumber) {
  call.args.recordNumber = IndexedPosition(call) + 1;
  *recordNumber = call.args.recordNumber;
  return 1;
}

void CheckReadKeyNumber(const ServiceRecord& call, int keyNumber) {
  if (keyNumber >= 0 && keyNumber > FileOf(call).lastKey) RaiseError(kErrInvalidKeyDefinition);
}

}  // namespace velk
