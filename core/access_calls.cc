// The record access calls. Each checks its plain arguments, finds the handle,
// sets the call fields and dispatches: remote files to their request
// (remote_calls.h), local files by kind. A local result reaches the caller
// only once the call has been released. Calls whose work is not built yet
// for a kind of file fail there with error 98 ("Feature not yet implemented",
// -99) inside the call frame (NotBuilt); none pretends to succeed.
#include "core/call_frame.h"
#include "core/deferred_result.h"
#include "core/indexed_calls.h"
#include "core/lookup.h"
#include "core/not_built.h"
#include "core/remote_calls.h"
#include "store/channel.h"
#include "velk.h"

namespace {

using velk::DeferredResult;
using velk::FileCall;
using velk::IsIndexedFile;
using velk::kInvalidArgument;
using velk::NotBuilt;
using velk::RefuseIndexedFile;
using velk::ServiceCall;
using velk::ServiceRecord;

}  // namespace

extern "C" {

VELK_API int VelkRead(int handle, DataRef* record, int readMode) {
  if (record == nullptr || readMode == 4) return kInvalidArgument;
  DeferredResult<DataRef> result(record);
  return result.Deliver(FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteRead(call, record, readMode);
    velk::SetReadMode(call, readMode);
    if (!IsIndexedFile(call)) return NotBuilt(call);
    result.Set(velk::ReadIndexedRecord(call));
    return 1;
  }));
}

VELK_API int VelkKeyRead(int handle, DataRef* record, const DataRef* key, int keyNumber, int readMode) {
  if (record == nullptr || key == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteKeyRead(call, record, key, keyNumber, readMode);
    velk::SetReadMode(call, readMode);
    call.args.keyData = key->data;
    call.args.keyLength = key->length;
    call.args.keyNumber = keyNumber == -1 ? call.currentChannel->currentKey : keyNumber;
    call.args.callMode |= velk::kModeKeyGiven;
    RefuseIndexedFile(call);
    return NotBuilt(call);
  });
}

VELK_API int VelkIndexRead(int handle, DataRef* record, uint64_t index, int readMode) {
  if (record == nullptr) return kInvalidArgument;
  DeferredResult<DataRef> result(record);
  return result.Deliver(FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteIndexRead(call, record, index, readMode);
    velk::SetReadMode(call, readMode);
    velk::SetRecordIndex(call, index);
    if (!IsIndexedFile(call)) return NotBuilt(call);
    result.Set(velk::ReadIndexedRecord(call));
    return 1;
  }));
}

VELK_API int VelkRecordRead(int handle, DataRef* record, int recordNumber, int keyNumber, int readMode) {
  if (record == nullptr) return kInvalidArgument;
  DeferredResult<DataRef> result(record);
  return result.Deliver(FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteRecordRead(call, record, recordNumber, keyNumber, readMode);
    if (recordNumber < 1) velk::RaiseError(velk::kErrRange);
    call.args.callMode |= velk::kModeOrdinal;
    call.args.recordNumber = recordNumber;
    call.args.keyNumber = keyNumber;
    velk::SetReadMode(call, readMode);
    if (!IsIndexedFile(call)) return NotBuilt(call);
    velk::SeekIndexedRecord(call, recordNumber);
    velk::CheckReadKeyNumber(call, keyNumber);
    result.Set(velk::ReadIndexedRecord(call));
    return 1;
  }));
}

VELK_API int VelkGetKey(int handle, DataRef* key, int keyNumber, int which) {
  if (key == nullptr || key->data == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteGetKey(call, key, keyNumber, which);
    call.args.keyNumber = keyNumber;
    if (which < 0 || which > 5) velk::RaiseError(velk::kErrNotSupported);
    RefuseIndexedFile(call);
    return NotBuilt(call);
  });
}

VELK_API int VelkKeySeek(int handle, const DataRef* key, int keyNumber) {
  if (key == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteKeySeek(call, key, keyNumber);
    call.args.keyData = key->data;
    call.args.keyLength = key->length;
    call.args.keyNumber = keyNumber;
    call.args.lockOptions = 1;
    call.args.callMode |= velk::kModeKeyGiven;
    RefuseIndexedFile(call);
    return NotBuilt(call);
  });
}

VELK_API int VelkPositionSeek(int handle, uint64_t position) {
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemotePositionSeek(call, position);
    if (position > 2147483647u) velk::RaiseError(velk::kErrRange);
    call.args.recordIndexHigh = 0;
    call.args.recordIndexLow = static_cast<uint32_t>(position);
    if (!IsIndexedFile(call)) return NotBuilt(call);
    velk::SeekIndexedRecord(call, static_cast<int64_t>(position));
    return 1;
  });
}

VELK_API int VelkGetPosition(int handle, int64_t* position) {
  if (position == nullptr) return kInvalidArgument;
  // The index the handle last set or reached, for every kind of local file;
  // no file access.
  DeferredResult<int64_t> result(position);
  return result.Deliver(FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteGetPosition(call, position);
    result.Set(call.currentChannel->currentIndex);
    return 1;
  }));
}

VELK_API int VelkGetNextPosition(int handle, int keyNumber, int64_t* position) {
  if (position == nullptr) return kInvalidArgument;
  DeferredResult<int64_t> result(position);
  return result.Deliver(FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteGetNextPosition(call, keyNumber, position);
    call.args.keyNumber = keyNumber;
    call.args.lockOptions = 1;
    if (!IsIndexedFile(call)) return NotBuilt(call);
    call.args.positionResult = velk::IndexedPosition(call);
    result.Set(call.args.positionResult);
    return 1;
  }));
}

VELK_API int VelkGetKeyPosition(int handle, const DataRef* key, int keyNumber, int64_t* position) {
  if (key == nullptr || position == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteGetKeyPosition(call, key, keyNumber, position);
    call.args.keyData = key->data;
    call.args.keyLength = key->length;
    call.args.keyNumber = keyNumber;
    call.args.lockOptions = 1;
    call.args.callMode |= velk::kModeKeyGiven;
    RefuseIndexedFile(call);
    return NotBuilt(call);
  });
}

VELK_API int VelkGetRecordNumber(int handle, int* recordNumber, int keyNumber) {
  if (recordNumber == nullptr) return kInvalidArgument;
  DeferredResult<int> result(recordNumber);
  return result.Deliver(FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteGetRecordNumber(call, recordNumber, keyNumber);
    call.args.keyNumber = keyNumber;
    if (!IsIndexedFile(call)) return NotBuilt(call);
    call.args.recordNumber = velk::IndexedPosition(call) + 1;
    result.Set(call.args.recordNumber);
    return 1;
  }));
}

}  // extern "C"
