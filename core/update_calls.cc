// The record update calls. Calls whose work is not built yet make their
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

VELK_API int VelkWrite(int handle, const DataRef* record, int replace) {
  if (record == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteWrite(call, record, replace);
    return NotBuilt(call);
  });
}

VELK_API int VelkKeyWrite(int handle, const DataRef* record, const DataRef* key, int replace) {
  if (record == nullptr || key == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteKeyWrite(call, record, key, replace);
    return NotBuilt(call);
  });
}

VELK_API int VelkIndexWrite(int handle, const DataRef* record, uint64_t index, int replace) {
  if (record == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteIndexWrite(call, record, index, replace);
    return NotBuilt(call);
  });
}

VELK_API int VelkRemove(int handle) {
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteRemove(call);
    return NotBuilt(call);
  });
}

VELK_API int VelkKeyRemove(int handle, const DataRef* key) {
  if (key == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteKeyRemove(call, key);
    return NotBuilt(call);
  });
}

VELK_API int VelkIndexRemove(int handle, uint64_t index) {
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteIndexRemove(call, index);
    return NotBuilt(call);
  });
}

VELK_API int VelkRecordRemove(int handle, int recordNumber, int keyNumber) {
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteRecordRemove(call, recordNumber, keyNumber);
    return NotBuilt(call);
  });
}

VELK_API int VelkFlush(int handle) {
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteFlush(call);
    return NotBuilt(call);
  });
}

}  // extern "C"
