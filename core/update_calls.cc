// The record update calls. Each checks its plain arguments, finds the handle,
// makes the checks every kind of file shares (a read-only handle is refused
// with 13 by the index write and the removes; a record longer than the
// file's record length is 1 for the index write; an index or record number
// out of range is 41) and makes one call of the handle's backend. A local
// file's backend also refuses a read-only handle and a record too long for
// the plain and keyed writes; a remote file's server does that itself.
#include <cstdint>

#include "core/call_frame.h"
#include "core/handle_arguments.h"
#include "core/lookup.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "velk.h"

namespace {

using velk::BackendOf;
using velk::CallerBytesOf;
using velk::ChannelOf;
using velk::FileCall;
using velk::kInvalidArgument;
using velk::RecordArgumentValid;
using velk::ServiceRecord;

}  // namespace

extern "C" {

VELK_API int VelkWrite(int handle, const DataRef* record, int replace) {
  if (!RecordArgumentValid(record)) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    BackendOf(call).Write(ChannelOf(call), CallerBytesOf(record), replace != 0);
    return 1;
  });
}

VELK_API int VelkKeyWrite(int handle, const DataRef* record, const DataRef* key, int replace) {
  if (!RecordArgumentValid(record) || key == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    const bool keyInData = (call.serviceFlags & velk::kServiceOptionKeyInData) != 0;
    BackendOf(call).KeyWrite(ChannelOf(call), CallerBytesOf(record), CallerBytesOf(key), replace != 0, keyInData);
    return 1;
  });
}

VELK_API int VelkIndexWrite(int handle, const DataRef* record, uint64_t index, int replace) {
  if (!RecordArgumentValid(record)) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    velk::store::CheckWriteAllowed(ChannelOf(call), CallerBytesOf(record));
    const uint32_t checked = velk::CheckedIndex(index);
    velk::TakeIndex(ChannelOf(call), checked);
    BackendOf(call).IndexWrite(ChannelOf(call), CallerBytesOf(record), checked, replace != 0);
    return 1;
  });
}

VELK_API int VelkRemove(int handle) {
  return FileCall(handle, [&](ServiceRecord& call) {
    velk::store::RefuseReadOnly(ChannelOf(call));
    BackendOf(call).Remove(ChannelOf(call));
    return 1;
  });
}

VELK_API int VelkKeyRemove(int handle, const DataRef* key) {
  if (key == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    velk::store::RefuseReadOnly(ChannelOf(call));
    BackendOf(call).KeyRemove(ChannelOf(call), CallerBytesOf(key));
    return 1;
  });
}

VELK_API int VelkIndexRemove(int handle, uint64_t index) {
  return FileCall(handle, [&](ServiceRecord& call) {
    velk::store::RefuseReadOnly(ChannelOf(call));
    BackendOf(call).IndexRemove(ChannelOf(call), velk::CheckedIndex(index));
    return 1;
  });
}

VELK_API int VelkRecordRemove(int handle, int recordNumber, int keyNumber) {
  return FileCall(handle, [&](ServiceRecord& call) {
    velk::store::RefuseReadOnly(ChannelOf(call));
    if (recordNumber < 1) velk::RaiseError(velk::kErrRange);
    BackendOf(call).RecordRemove(ChannelOf(call), recordNumber, keyNumber);
    return 1;
  });
}

VELK_API int VelkFlush(int handle) {
  return FileCall(handle, [&](ServiceRecord& call) {
    BackendOf(call).Flush(ChannelOf(call));
    return 1;
  });
}

}  // extern "C"
