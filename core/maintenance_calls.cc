// File maintenance and information. Calls whose work is not built yet make their
// plain argument checks and their service or handle lookup as the finished
// function will, then fail with error 98 ("Feature not yet implemented", -99)
// inside the call frame (NotBuilt); none pretends to succeed.
#include "core/call_frame.h"
#include "core/lookup.h"
#include "core/not_built.h"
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
  return ServiceCall(service, NotBuilt);
}

VELK_API int VelkPurge(int handle) { return FileCall(handle, NotBuilt); }

VELK_API int VelkGetFileTime(int handle, uint64_t* time, int which) {
  if (which < 0 || which > 2) return velk::ReturnCodeOf(velk::kErrInvalidOption);
  if (time == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkSetFileTime(int handle, uint64_t, int which) {
  if (which < 0 || which > 2) return velk::ReturnCodeOf(velk::kErrInvalidOption);
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkGetFileInfo(int handle, int, int* value) {
  if (value == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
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

VELK_API int VelkExecuteDirection(int handle, int) { return FileCall(handle, NotBuilt); }

}  // extern "C"
