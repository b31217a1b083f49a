// Opening and closing file handles. Calls whose work is not built yet make their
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

VELK_API int VelkOpen(int service, int* handle, const char* path, short, const char*, const char*,
                      int) {
  if (path == nullptr) return velk::ReturnCodeOf(velk::kErrNoSuchFile);
  if (handle == nullptr) return kInvalidArgument;
  return ServiceCall(service, NotBuilt);
}

VELK_API int VelkClose(int handle) { return FileCall(handle, NotBuilt); }

}  // extern "C"
