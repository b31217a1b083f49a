// The record access calls. Each checks its plain arguments, finds the handle
// and hands the call to the remote or the local branch; results reach the
// caller's structure or variable only once the call has been released (the
// key of VelkGetKey is copied into the caller's buffer before that).
#include "core/call_frame.h"
#include "core/local_access.h"
#include "core/lookup.h"
#include "core/remote_calls.h"
#include "velk.h"

namespace {

using velk::FileCall;
using velk::kInvalidArgument;
using velk::ServiceRecord;

// A key structure whose bytes are missing is refused like a null pointer.
bool KeyMissing(const DataRef* key) { return key == nullptr || (key->length > 0 && key->data == nullptr); }

// Stores `value` in `*out` when the call succeeded, and passes its result on.
template <class T>
int Deliver(T* out, const T& value, int result) {
  if (result >= 0) *out = value;
  return result;
}

}  // namespace

extern "C" {

VELK_API int VelkRead(int handle, DataRef* record, int readMode) {
  if (record == nullptr || readMode == 4) return kInvalidArgument;
  DataRef result{};
  return Deliver(record, result, FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteRead(call, &result, readMode);
    return velk::LocalRead(call, &result, readMode);
  }));
}

VELK_API int VelkKeyRead(int handle, DataRef* record, const DataRef* key, int keyNumber, int readMode) {
  if (record == nullptr || KeyMissing(key)) return kInvalidArgument;
  DataRef result{};
  return Deliver(record, result, FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteKeyRead(call, &result, key, keyNumber, readMode);
    return velk::LocalKeyRead(call, &result, key, keyNumber, readMode);
  }));
}

VELK_API int VelkIndexRead(int handle, DataRef* record, uint64_t index, int readMode) {
  if (record == nullptr) return kInvalidArgument;
  DataRef result{};
  return Deliver(record, result, FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteIndexRead(call, &result, index, readMode);
    return velk::LocalIndexRead(call, &result, index, readMode);
  }));
}

VELK_API int VelkRecordRead(int handle, DataRef* record, int recordNumber, int keyNumber, int readMode) {
  if (record == nullptr) return kInvalidArgument;
  DataRef result{};
  return Deliver(record, result, FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteRecordRead(call, &result, recordNumber, keyNumber, readMode);
    return velk::LocalRecordRead(call, &result, recordNumber, keyNumber, readMode);
  }));
}

VELK_API int VelkGetKey(int handle, DataRef* key, int keyNumber, int which) {
  if (key == nullptr || key->data == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteGetKey(call, key, keyNumber, which);
    return velk::LocalGetKey(call, key, keyNumber, which);
  });
}

VELK_API int VelkKeySeek(int handle, const DataRef* key, int keyNumber) {
  if (KeyMissing(key)) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteKeySeek(call, key, keyNumber);
    return velk::LocalKeySeek(call, key, keyNumber);
  });
}

VELK_API int VelkPositionSeek(int handle, uint64_t position) {
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemotePositionSeek(call, position);
    return velk::LocalPositionSeek(call, position);
  });
}

VELK_API int VelkGetPosition(int handle, int64_t* position) {
  if (position == nullptr) return kInvalidArgument;
  int64_t result = 0;
  return Deliver(position, result, FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteGetPosition(call, &result);
    return velk::LocalGetPosition(call, &result);
  }));
}

VELK_API int VelkGetNextPosition(int handle, int keyNumber, int64_t* position) {
  if (position == nullptr) return kInvalidArgument;
  int64_t result = 0;
  return Deliver(position, result, FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteGetNextPosition(call, keyNumber, &result);
    return velk::LocalGetNextPosition(call, keyNumber, &result);
  }));
}

VELK_API int VelkGetKeyPosition(int handle, const DataRef* key, int keyNumber, int64_t* position) {
  if (KeyMissing(key) || position == nullptr) return kInvalidArgument;
  int64_t result = 0;
  return Deliver(position, result, FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteGetKeyPosition(call, key, keyNumber, &result);
    return velk::LocalGetKeyPosition(call, key, keyNumber, &result);
  }));
}

VELK_API int VelkGetRecordNumber(int handle, int* recordNumber, int keyNumber) {
  if (recordNumber == nullptr) return kInvalidArgument;
  int result = 0;
  return Deliver(recordNumber, result, FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteGetRecordNumber(call, &result, keyNumber);
    return velk::LocalGetRecordNumber(call, &result, keyNumber);
  }));
}

}  // extern "C"
