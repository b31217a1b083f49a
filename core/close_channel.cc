#include "core/close_channel.h"

#include "core/lookup.h"
#include "core/remote_calls.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/open_files.h"

namespace velk {

void CloseChannel(ServiceRecord& service) noexcept {
  store::FileControl* file = service.currentFile;
  // The handle's record lock release and the close of the local file kinds
  // (keyed: write back what the handle changed; indexed: free the record
  // buffer) join here with the file store, each inside
  // `try { ... } catch (...) {}`: a failing step must not keep the handle
  // open. A remote file's close request ignores its failures itself.
  file->handleCount -= 1;
  if (file->fileType == store::kKindRemote) CloseRemoteFile(service);
  if (file->handleCount > 0) {
    ReleaseCall(service);
    return;
  }
  // The last handle. Closing a local file's descriptor (when 2 or more; a
  // remote file's descriptor is the server's channel number) and setting it
  // to -1 belongs here; it joins with the open, the only maker of
  // descriptors.
  if (service.ownsFile) {
    file->ownership.HandOn(service.wakeSignal);
    service.ownsFile = false;
  }
  store::UnlinkOpenFile(file);
  delete file;
  service.currentFile = nullptr;
  service.currentChannel = nullptr;
  service.inCall = false;
}

}  // namespace velk
