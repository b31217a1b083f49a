/*
 * Runs the store's write-back as a call on the handle; for a remote service it is skipped and the
 * result is still 1.
 */
#include "core/write_back.h"

#include "core/call_frame.h"
#include "store/file_control.h"
#include "store/update_protocol.h"

namespace velk {

int WriteBackHeldFile(int handle) {
  return FileCall(handle, [&](ServiceRecord& call) {
    if (!call.isRemote) store::WriteBackHeldFile(*call.currentFile);
    return 1;
  });
}

}  // namespace velk
