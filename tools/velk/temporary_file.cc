#include "tools/velk/temporary_file.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "tools/velk/cli.h"
#include "velk.h"

namespace velk::tool {

TemporaryFile::TemporaryFile(const std::string& finalPath, const Session* session) : finalPath_(finalPath) {
  if (session != nullptr && session->remote()) {
    path_ = finalPath;
    remoteService_ = session->service();
    return;
  }
  static std::atomic<int> counter{0};
  path_ = finalPath + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// The library's rollback journal of a keyed file sits beside it; the file is
// closed (consistent) by the time it is renamed or given up, so its journal
// under the temporary name is of no further use.
TemporaryFile::~TemporaryFile() {
  if (remoteService_ != 0) {
    if (!committed_) VelkErase(remoteService_, path_.c_str());
    return;
  }
  if (!committed_) ::unlink(path_.c_str());
  ::unlink((path_ + ".vkj").c_str());
}

void TemporaryFile::Commit(bool replace) {
  if (remoteService_ != 0) {
    committed_ = true;
    return;
  }
  if (replace) {
    if (std::rename(path_.c_str(), finalPath_.c_str()) != 0) Fail("cannot rename " + path_ + " to " + finalPath_);
  } else {
    // link() refuses an existing target, where rename() would replace it.
    if (::link(path_.c_str(), finalPath_.c_str()) != 0) Fail("cannot create " + finalPath_);
    ::unlink(path_.c_str());
  }
  committed_ = true;
}

}  // namespace velk::tool
