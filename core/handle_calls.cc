// Opening and closing file handles: VelkOpen and VelkClose.
#include <mutex>
#include <system_error>

#include "core/call_frame.h"
#include "core/close_channel.h"
#include "core/lookup.h"
#include "core/open_file.h"
#include "core/remote_calls.h"
#include "store/channel.h"
#include "store/library_settings.h"
#include "velk.h"

extern "C" {

VELK_API int VelkOpen(int service, int* handle, const char* path, short recordSize,
                      const char* password, const char* remoteText, int mode) {
  using namespace velk;
  if (path == nullptr) return ReturnCodeOf(kErrNoSuchFile);
  if (handle == nullptr) return kInvalidArgument;
  return ServiceCall(service, [&](ServiceRecord& call) {
    if (call.isRemote) return RemoteOpen(call, handle, path, recordSize, password, remoteText, mode);
    return OpenFileHandle(call, handle, path, recordSize, password, mode);
  });
}

VELK_API int VelkClose(int handle) {
  using namespace velk;
  // HandleTableMutex is held through the whole close, the lookup included,
  // so that no open can take the entry or find the file half closed.
  std::unique_lock<std::mutex> table;
  if (store::Multithreaded()) {
    try {
      table = std::unique_lock<std::mutex>(store::HandleTableMutex());
    } catch (const std::system_error&) {
      return ReturnCodeOf(kErrResourceLock);
    }
  }
  return FileCall(
      handle,
      [&](ServiceRecord& call) {
        call.handleTableHold = std::move(table);
        store::Channel* entry = call.currentChannel;
        CloseChannel(call);
        *entry = store::Channel{};
        ReleaseHandleTable(call);
        return 1;
      },
      true);
}

}  // extern "C"
