#include "core/maintenance.h"

#include <cerrno>
#include <cstring>

#include "core/call_arguments.h"
#include "core/call_frame.h"
#include "base/error.h"
#include "core/service_record.h"
#include "keyed/key_positions.h"
#include "platform/platform.h"
#include "store/channel.h"
#include "store/clear_file.h"
#include "store/file_control.h"
#include "store/file_open.h"
#include "store/library_settings.h"
#include "store/open_files.h"

namespace velk {
namespace {

constexpr size_t kLongestPath = 511;

// The same file on disk, or a file whose path text is the same (found even
// when the path no longer leads to it).
bool IsOpenInProcess(const char* path, const platform::FileStatus* status) {
  if (status != nullptr && store::FindOpenFileByIdentity(status->device, status->inode) != nullptr) return true;
  for (store::FileControl* f = store::FirstOpenFile(); f != nullptr; f = f->nextOpenFile) {
    if (f->fileType != store::kKindRemote && f->path == path) return true;
  }
  return false;
}

}  // namespace

void EraseLocal(const char* path) {
  if (std::strlen(path) > kLongestPath) RaiseError(kErrIllegalPath);
  platform::FileStatus status;
  const bool found = platform::StatPath(path, &status) == 0;
  if (IsOpenInProcess(path, found ? &status : nullptr)) RaiseError(kErrBusy);
  if (!found) RaiseError(kErrNoSuchFile);
  if (status.isDirectory) {
    // A directory another program is just leaving may refuse once.
    if (platform::RemoveDirectory(path) != 0 && platform::RemoveDirectory(path) != 0) RaiseError(kErrBusy);
    return;
  }
  const int removed = platform::RemoveFile(path);
  if (removed != 0) RaiseErrno(-removed);
  // The file's rollback journal goes with it (a keyed file may have none).
  platform::RemoveFile((std::string(path) + ".vkj").c_str());
}

void PurgeLocal(ServiceRecord& call) {
  store::FileControl& file = *call.currentFile;
  if (!(file.flags & store::kFlagExclusiveUse)) RaiseError(kErrMustLock);
  if (file.fileType == store::kKindIndexed) {
    store::ClearIndexedFile(file, call.currentChannel);
  } else {
    store::ClearKeyedFile(file, store::Multithreaded() ? &call.wakeSignal : nullptr);
    keyed::ResetKeyPositions(file, *call.currentChannel);
  }
}

}  // namespace velk
