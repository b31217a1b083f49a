// File maintenance and information. Calls whose work is not built yet make their
// plain argument checks and their service or handle lookup as the finished
// function will, then fail with error 98 ("Feature not yet implemented", -99)
// inside the call frame (NotBuilt); none pretends to succeed.
#include "core/call_frame.h"
#include "core/dictionary_calls.h"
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

VELK_API int VelkErase(int service, const char* path) {
  if (path == nullptr) return kInvalidArgument;
  return ServiceCall(service, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteErase(call, path);
    return NotBuilt(call);
  });
}

VELK_API int VelkPurge(int handle) {
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemotePurge(call);
    return NotBuilt(call);
  });
}

VELK_API int VelkGetFileTime(int handle, uint64_t* time, int which) {
  if (which < 0 || which > 2) return velk::ReturnCodeOf(velk::kErrInvalidOption);
  if (time == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteGetFileTime(call, time, which);
    return NotBuilt(call);
  });
}

VELK_API int VelkSetFileTime(int handle, uint64_t time, int which) {
  if (which < 0 || which > 2) return velk::ReturnCodeOf(velk::kErrInvalidOption);
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteSetFileTime(call, time, which);
    return NotBuilt(call);
  });
}

VELK_API int VelkGetFileInfo(int handle, int which, int* value) {
  if (value == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteGetFileInfo(call, which, value);
    return NotBuilt(call);
  });
}

VELK_API int VelkGetDictionaryInfo(int handle, void* buffer, size_t* size, int which) {
  if (size == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteGetDictionaryInfo(call, buffer, size, which);
    return velk::GetDictionaryInfoLocal(call, buffer, size, which);
  });
}

VELK_API int VelkDictionaryRead(int handle, int element, void* buffer, size_t* size) {
  if (size == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteDictionaryRead(call, element, buffer, size);
    return velk::DictionaryReadLocal(call, element, buffer, size);
  });
}

VELK_API int VelkDictionaryWrite(int handle, int element, const void* data, int length) {
  if ((data == nullptr && length != 0) || length < 0) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteDictionaryWrite(call, element, data, length);
    return velk::DictionaryWriteLocal(call, element, data, length);
  });
}

VELK_API int VelkDictionaryRemove(int handle, int element) {
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteDictionaryRemove(call, element);
    return velk::DictionaryRemoveLocal(call, element);
  });
}

VELK_API int VelkGetKeyLayout(int handle, char* buffer, size_t* size) {
  if (size == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteGetKeyLayout(call, buffer, size);
    return velk::GetKeyLayoutLocal(call, buffer, size);
  });
}

VELK_API int VelkGetRawKeyLayout(int handle, void* buffer, size_t* size) {
  if (size == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteGetRawKeyLayout(call, buffer, size);
    return velk::GetRawKeyLayoutLocal(call, buffer, size);
  });
}

VELK_API int VelkExecuteDirection(int handle, int steps) {
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteExecuteDirection(call, steps);
    return NotBuilt(call);
  });
}

}  // extern "C"
