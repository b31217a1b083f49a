// The remote branch of erasing a path.
#include "core/call_frame.h"
#include "core/remote_calls.h"
#include "core/remote_support.h"
#include "remote/catalogue.h"

namespace velk {

int RemoteErase(ServiceRecord& call, const char* path) {
  HoldHandleTable(call);
  remote::Erase(RemoteOf(call), path);
  ReleaseHandleTable(call);
  return 1;
}

}  // namespace velk
