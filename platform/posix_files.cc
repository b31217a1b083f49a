// Opening, share modes, positioned I/O, durability, space reservation,
// status and removal on POSIX.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "platform/posix_platform.h"

namespace velk::platform {
namespace {

static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");

constexpr uint64_t kMaxOffset = static_cast<uint64_t>(INT64_MAX);

int OpenFlags(Access access) {
  switch (access) {
    case Access::kReadOnly: return O_RDONLY;
    case Access::kWriteOnly: return O_WRONLY;
    case Access::kReadWrite: break;
  }
  return O_RDWR;
}

// open() can be interrupted while it waits (a FIFO, a slow device).
int OpenRetrying(const char* path, int flags, unsigned mode) {
  for (;;) {
    const int fd = ::open(path, flags | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
    if (fd >= 0) return fd;
    if (errno != EINTR) return -errno;
  }
}

// Takes the share lock of a freshly opened descriptor, or closes it. The lock
// never waits: a conflicting open is reported at once, as a Windows sharing
// violation is. It belongs to the open file description, so it is released
// exactly when the last descriptor of that description closes, and a second
// open of the same file in this process conflicts like another process.
int TakeShareLock(int fd, Share share) {
  const int operation = (share == Share::kNone ? LOCK_EX : LOCK_SH) | LOCK_NB;
  for (;;) {
    if (::flock(fd, operation) == 0) return fd;
    if (errno != EINTR) break;
  }
  const int error = errno == EWOULDBLOCK ? EBUSY : errno;
  ::close(fd);
  return -error;
}

bool InGroups(gid_t gid) {
  if (gid == ::getegid()) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int filled = ::getgroups(count, groups.data());
  for (int i = 0; i < filled; ++i) {
    if (groups[static_cast<size_t>(i)] == gid) return true;
  }
  return false;
}

void FillStatus(const struct stat& st, FileStatus* status) {
  status->isRegular = S_ISREG(st.st_mode);
  status->isDirectory = S_ISDIR(st.st_mode);
  status->isCharacterDevice = S_ISCHR(st.st_mode);
  status->size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  status->device = static_cast<uint64_t>(st.st_dev);
  status->inode = static_cast<uint64_t>(st.st_ino);
}

// Judges access from the permission bits alone, as the kernel does for the
// one class (owner, group, other) that the caller falls into.
void PermissionsFromMode(const struct stat& st, FileStatus* status) {
  if (::geteuid() == 0) {
    status->ownerCanRead = true;
    status->ownerCanWrite = true;
    return;
  }
  mode_t readBit = S_IROTH, writeBit = S_IWOTH;
  if (st.st_uid == ::geteuid()) {
    readBit = S_IRUSR;
    writeBit = S_IWUSR;
  } else if (InGroups(st.st_gid)) {
    readBit = S_IRGRP;
    writeBit = S_IWGRP;
  }
  status->ownerCanRead = (st.st_mode & readBit) != 0;
  status->ownerCanWrite = (st.st_mode & writeBit) != 0;
}

bool RangeFits(size_t length, uint64_t offset) {
  return offset <= kMaxOffset && length <= kMaxOffset - offset;
}

}  // namespace

int PosixPlatform::OpenFile(const char* path, Access access, Share share) {
  const int fd = OpenRetrying(path, OpenFlags(access), 0);
  if (fd < 0) return fd;
  return TakeShareLock(fd, share);
}

int PosixPlatform::CreateFile(const char* path, unsigned mode, Share share) {
  // O_EXCL makes the existence test and the creation one step, and refuses to
  // follow a symbolic link at the path.
  const int fd = OpenRetrying(path, O_RDWR | O_CREAT | O_EXCL, mode & 07777);
  if (fd < 0) return fd;
  return TakeShareLock(fd, share);
}

int PosixPlatform::CloseFile(int fd) {
  // Linux releases the descriptor even when close() reports EINTR; retrying
  // could close a descriptor that another thread has just been given.
  if (::close(fd) == 0 || errno == EINTR) return 0;
  return -errno;
}

int64_t PosixPlatform::ReadAt(int fd, void* buffer, size_t length, uint64_t offset) {
  if (!RangeFits(length, offset)) return -EINVAL;
  auto* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;  // end of file
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t PosixPlatform::WriteAt(int fd, const void* buffer, size_t length, uint64_t offset) {
  if (!RangeFits(length, offset)) return -EINVAL;
  const auto* bytes = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pwrite(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // A regular file accepts at least one byte or reports why not; a
    // zero-byte write would repeat for ever.
    if (n == 0) return -EIO;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t PosixPlatform::FileLength(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -errno;
  return static_cast<int64_t>(st.st_size);
}

int PosixPlatform::Truncate(int fd, uint64_t length) {
  if (length > kMaxOffset) return -EINVAL;
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(length)) == 0) return 0;
    if (errno != EINTR) return -errno;
  }
}

int PosixPlatform::Sync(int fd) {
  for (;;) {
    if (::fdatasync(fd) == 0) return 0;
    if (errno != EINTR) return -errno;
  }
}

int PosixPlatform::Allocate(int fd, uint64_t offset, uint64_t length) {
  if (length == 0 || !RangeFits(static_cast<size_t>(length), offset) || length > kMaxOffset) {
    return -EINVAL;
  }
  // posix_fallocate reports its error as its result, not through errno.
  for (;;) {
    const int error = ::posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length));
    if (error != EINTR) return -error;
  }
}

int PosixPlatform::StatPath(const char* path, FileStatus* status) {
  struct stat st;
  if (::stat(path, &st) != 0) return -errno;
  FileStatus result;
  FillStatus(st, &result);
  // The kernel's own judgement also counts access control lists and
  // read-only mounts, which the permission bits do not show.
  result.ownerCanRead = ::faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) == 0;
  result.ownerCanWrite = ::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
  *status = result;
  return 0;
}

int PosixPlatform::StatDescriptor(int fd, FileStatus* status) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -errno;
  FileStatus result;
  FillStatus(st, &result);
  PermissionsFromMode(st, &result);
  *status = result;
  return 0;
}

int PosixPlatform::RemoveFile(const char* path) { return ::unlink(path) == 0 ? 0 : -errno; }

int PosixPlatform::RemoveDirectory(const char* path) { return ::rmdir(path) == 0 ? 0 : -errno; }

}  // namespace velk::platform
