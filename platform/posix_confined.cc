// Path functions confined beneath a root directory, for a file server that
// serves one data root. Each path is resolved once, with openat2 beneath the
// root, to an O_PATH descriptor; the operation then works through that
// descriptor's /proc/self/fd link, so that what was checked is what is used.
// Create and remove resolve the parent directory and work on the last
// component inside it (O_EXCL creation and unlink never follow a link there).
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/posix_platform.h"

namespace velk::platform {
namespace {

class Resolved {
 public:
  ~Resolved() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Resolves `path` (or, with `parent`, its directory) beneath `root`.
  Resolved(int root, uint64_t resolve, const char* path, bool parent) {
    if (path == nullptr || *path == 0) {
      error_ = -ENOENT;
      return;
    }
    std::string where(path);
    if (parent) {
      const char* slash = std::strrchr(path, '/');
      name_ = std::string(slash == nullptr ? path : slash + 1);
      // A path with a leading slash keeps it, and is refused below.
      const size_t directory = slash == nullptr ? 0 : static_cast<size_t>(slash - path);
      where = slash == nullptr ? std::string(".") : std::string(path, directory == 0 ? 1 : directory);
      if (name_.empty() || name_ == "." || name_ == "..") {
        error_ = -EINVAL;
        return;
      }
    }
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC | (parent ? O_DIRECTORY : 0);
    how.resolve = resolve;
    for (;;) {
      fd_ = static_cast<int>(::syscall(SYS_openat2, root, where.c_str(), &how, sizeof how));
      if (fd_ >= 0 || errno != EAGAIN) break;  // EAGAIN: a rename raced; try again
    }
    if (fd_ < 0) {
      // Leaving the root and meeting a link are refusals of the path itself.
      error_ = (errno == EXDEV || errno == ELOOP) ? -EINVAL : -errno;
      return;
    }
    link_ = "/proc/self/fd/" + std::to_string(fd_);
    if (parent) link_ += "/" + name_;
  }
  Resolved(const Resolved&) = delete;
  Resolved& operator=(const Resolved&) = delete;

  int error() const { return error_; }
  const char* link() const { return link_.c_str(); }

 private:
  int fd_ = -1;
  int error_ = 0;
  std::string name_;
  std::string link_;
};

class ConfinedPlatform final : public PosixPlatform {
 public:
  ConfinedPlatform(int root, bool followSymlinks)
      : root_(root),
        resolve_(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (followSymlinks ? 0 : RESOLVE_NO_SYMLINKS)) {}

  int OpenFile(const char* path, Access access, Share share) override {
    Resolved r(root_, resolve_, path, false);
    return r.error() != 0 ? r.error() : PosixPlatform::OpenFile(r.link(), access, share);
  }
  int CreateFile(const char* path, unsigned mode, Share share) override {
    Resolved r(root_, resolve_, path, true);
    return r.error() != 0 ? r.error() : PosixPlatform::CreateFile(r.link(), mode, share);
  }
  int StatPath(const char* path, FileStatus* status) override {
    Resolved r(root_, resolve_, path, false);
    return r.error() != 0 ? r.error() : PosixPlatform::StatPath(r.link(), status);
  }
  int RemoveFile(const char* path) override {
    Resolved r(root_, resolve_, path, true);
    return r.error() != 0 ? r.error() : PosixPlatform::RemoveFile(r.link());
  }
  int RemoveDirectory(const char* path) override {
    Resolved r(root_, resolve_, path, true);
    return r.error() != 0 ? r.error() : PosixPlatform::RemoveDirectory(r.link());
  }
  int GetPathTime(const char* path, FileTimeKind kind, uint64_t* seconds) override {
    Resolved r(root_, resolve_, path, false);
    return r.error() != 0 ? r.error() : PosixPlatform::GetPathTime(r.link(), kind, seconds);
  }
  int SetPathTime(const char* path, FileTimeKind kind, uint64_t seconds) override {
    Resolved r(root_, resolve_, path, false);
    return r.error() != 0 ? r.error() : PosixPlatform::SetPathTime(r.link(), kind, seconds);
  }

 private:
  const int root_;
  const uint64_t resolve_;
};

}  // namespace

Platform* MakeConfinedPlatform(int rootFd, bool followSymlinks) {
  struct stat status {};
  if (::fstat(rootFd, &status) != 0 || !S_ISDIR(status.st_mode)) return nullptr;
  static ConfinedPlatform confined(rootFd, followSymlinks);
  return &confined;
}

}  // namespace velk::platform
