// File maintenance and information. The work on local files is
// maintenance.cc. Calls whose work is not built yet make their plain argument
// checks and their service or handle lookup as the finished function will,
// then fail with error 98 ("Feature not yet implemented", -99) inside the
// call frame (NotBuilt); none pretends to succeed.
#include "core/call_frame.h"
#include "core/lookup.h"
#include "core/maintenance.h"
#include "core/not_built.h"
#include "store/file_control.h"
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
    velk::HoldHandleTable(call);
    velk::EraseLocal(call, path);
    velk::ReleaseHandleTable(call);
    return 1;
  });
}

VELK_API int VelkPurge(int handle) {
  return FileCall(handle, [&](ServiceRecord& call) {
    velk::PurgeLocal(call);
    return 1;
  });
}

VELK_API int VelkGetFileTime(int handle, uint64_t* time, int which) {
  if (which < 0 || which > 2) return velk::ReturnCodeOf(velk::kErrInvalidOption);
  if (time == nullptr) return kInvalidArgument;
  uint64_t result = 0;
  const int code = FileCall(handle, [&](ServiceRecord& call) {
    result = velk::GetFileTimeLocal(call, which);
    return 1;
  });
  if (code >= 0) *time = result;
  return code;
}

VELK_API int VelkSetFileTime(int handle, uint64_t time, int which) {
  if (which < 0 || which > 2) return velk::ReturnCodeOf(velk::kErrInvalidOption);
  return FileCall(handle, [&](ServiceRecord& call) {
    velk::SetFileTimeLocal(call, time, which);
    return 1;
  });
}

VELK_API int VelkGetFileInfo(int handle, int which, int* value) {
  if (value == nullptr) return kInvalidArgument;
  int result = 0;
  const int code = FileCall(handle, [&](ServiceRecord& call) {
    result = velk::FileInfoLocal(call, which);
    return 1;
  });
  if (code >= 0) *value = result;
  return code;
}

VELK_API int VelkGetDictionaryInfo(int handle, void*, size_t* size, int) {
  if (size == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkDictionaryRead(int handle, int, void*, size_t* size) {
  if (size == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkDictionaryWrite(int handle, int, const void* data, int length) {
  if (data == nullptr && length != 0) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkDictionaryRemove(int handle, int) { return FileCall(handle, NotBuilt); }

VELK_API int VelkGetKeyLayout(int handle, char*, size_t* size) {
  if (size == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkGetRawKeyLayout(int handle, void*, size_t* size) {
  if (size == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkExecuteDirection(int handle, int steps) {
  return FileCall(handle, [&](ServiceRecord& call) {
    const int kind = call.currentFile->fileType;
    if (kind != velk::store::kKindKeyed && kind != velk::store::kKindRemote) velk::RaiseError(velk::kErrFileType);
    call.args.steps = steps;
    return NotBuilt(call);
  });
}

}  // extern "C"
