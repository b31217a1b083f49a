// The record access calls. Calls whose work is not built yet make their
// plain argument checks and their service or handle lookup as the finished
// function will, then fail with error 98 ("Feature not yet implemented", -99)
// inside the call frame (NotBuilt); none pretends to succeed.
#include "core/call_frame.h"
#include "core/lookup.h"
#include "core/not_built.h"
#include "core/remote_calls.h"
#include "velk.h"

namespace {

using velk::FileCall;
using velk::kInvalidArgument;
using velk::NotBuilt;
using velk::ServiceCall;
using velk::ServiceRecord;

}  // namespace

extern "C" {

VELK_API int VelkRead(int handle, DataRef* record, int readMode) {
  if (record == nullptr || readMode == 4) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteRead(call, record, readMode);
    return NotBuilt(call);
  });
}

VELK_API int VelkKeyRead(int handle, DataRef* record, const DataRef* key, int keyNumber, int readMode) {
  if (record == nullptr || key == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteKeyRead(call, record, key, keyNumber, readMode);
    return NotBuilt(call);
  });
}

VELK_API int VelkIndexRead(int handle, DataRef* record, uint64_t index, int readMode) {
  if (record == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteIndexRead(call, record, index, readMode);
    return NotBuilt(call);
  });
}

VELK_API int VelkRecordRead(int handle, DataRef* record, int recordNumber, int keyNumber, int readMode) {
  if (record == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteRecordRead(call, record, recordNumber, keyNumber, readMode);
    return NotBuilt(call);
  });
}

VELK_API int VelkGetKey(int handle, DataRef* key, int keyNumber, int which) {
  if (key == nullptr || key->data == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteGetKey(call, key, keyNumber, which);
    return NotBuilt(call);
  });
}

VELK_API int VelkKeySeek(int handle, const DataRef* key, int keyNumber) {
  if (key == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteKeySeek(call, key, keyNumber);
    return NotBuilt(call);
  });
}

VELK_API int VelkPositionSeek(int handle, uint64_t position) {
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemotePositionSeek(call, position);
    return NotBuilt(call);
  });
}

VELK_API int VelkGetPosition(int handle, int64_t* position) {
  if (position == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteGetPosition(call, position);
    return NotBuilt(call);
  });
}

VELK_API int VelkGetNextPosition(int handle, int keyNumber, int64_t* position) {
  if (position == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteGetNextPosition(call, keyNumber, position);
    return NotBuilt(call);
  });
}

VELK_API int VelkGetKeyPosition(int handle, const DataRef* key, int keyNumber, int64_t* position) {
  if (key == nullptr || position == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteGetKeyPosition(call, key, keyNumber, position);
    return NotBuilt(call);
  });
}

VELK_API int VelkGetRecordNumber(int handle, int* recordNumber, int keyNumber) {
  if (recordNumber == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteGetRecordNumber(call, recordNumber, keyNumber);
    return NotBuilt(call);
  });
}

}  // extern "C"
