// Opening and closing file handles. Calls whose work is not built yet make their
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

VELK_API int VelkOpen(int service, int* handle, const char* path, short recordSize,
                      const char* password, const char* remoteText, int mode) {
  if (path == nullptr) return velk::ReturnCodeOf(velk::kErrNoSuchFile);
  if (handle == nullptr) return kInvalidArgument;
  return ServiceCall(service, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteOpen(call, handle, path, recordSize, password, remoteText, mode);
    return NotBuilt(call);
  });
}

VELK_API int VelkClose(int handle) {
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteClose(call);
    return NotBuilt(call);
  });
}

}  // extern "C"
