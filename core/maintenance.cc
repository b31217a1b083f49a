#include "core/maintenance.h"

#include <cstring>
#include <string>

#include "base/error.h"
#include "platform/platform.h"
#include "store/file_control.h"
#include "store/file_open.h"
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

}  // namespace velk
