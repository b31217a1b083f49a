// Clock, sleeping and file times on POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "platform/platform.h"
#include "platform/posix_platform.h"

namespace velk::platform {
namespace {

// statx fills the fields asked for where the file system has them and says
// in stx_mask which ones it filled: the birth time is absent on many file
// systems, and a file system may give fewer fields than asked for.
int StatxTime(int dirfd, const char* path, int flags, FileTimeKind kind, uint64_t* seconds) {
  unsigned mask = STATX_MTIME;
  if (kind == FileTimeKind::kLastAccess) mask = STATX_ATIME;
  if (kind == FileTimeKind::kCreation) mask = STATX_BTIME;
  struct statx sx;
  if (::statx(dirfd, path, flags, mask, &sx) != 0) return -errno;
  if ((sx.stx_mask & mask) == 0) return kind == FileTimeKind::kCreation ? -ENOTSUP : -EIO;
  const struct statx_timestamp& t = kind == FileTimeKind::kLastWrite    ? sx.stx_mtime
                                    : kind == FileTimeKind::kLastAccess ? sx.stx_atime
                                                                        : sx.stx_btime;
  if (t.tv_sec < 0) return -EOVERFLOW;
  *seconds = static_cast<uint64_t>(t.tv_sec);
  return 0;
}

// Fills `times` to set one time and leave the other alone. The creation time
// cannot be set through the POSIX interface.
int TimesToSet(FileTimeKind kind, uint64_t seconds, struct timespec times[2]) {
  if (kind == FileTimeKind::kCreation) return -ENOTSUP;
  if (seconds > static_cast<uint64_t>(INT64_MAX)) return -EINVAL;
  const struct timespec keep = {0, UTIME_OMIT};
  const struct timespec value = {static_cast<time_t>(seconds), 0};
  times[0] = kind == FileTimeKind::kLastAccess ? value : keep;  // access time
  times[1] = kind == FileTimeKind::kLastWrite ? value : keep;   // modification time
  return 0;
}

}  // namespace

UtcTime PosixPlatform::UtcNow() {
  struct timespec now = {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm parts = {};
  ::gmtime_r(&now.tv_sec, &parts);
  return UtcTime{parts.tm_year + 1900,
                 parts.tm_mon + 1,
                 parts.tm_mday,
                 parts.tm_hour,
                 parts.tm_min,
                 parts.tm_sec,
                 static_cast<int>(now.tv_nsec / 1000000)};
}

uint64_t PosixPlatform::SecondsSinceEpoch() {
  struct timespec now = {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec > 0 ? static_cast<uint64_t>(now.tv_sec) : 0;
}

void PosixPlatform::SleepMilliseconds(unsigned milliseconds) {
  struct timespec remaining = {static_cast<time_t>(milliseconds / 1000),
                               static_cast<long>(milliseconds % 1000) * 1000000L};
  // nanosleep leaves the unslept time in `remaining` when a signal ends it.
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

int PosixPlatform::GetFileTime(int fd, FileTimeKind kind, uint64_t* seconds) {
  return StatxTime(fd, "", AT_EMPTY_PATH, kind, seconds);
}

int PosixPlatform::GetPathTime(const char* path, FileTimeKind kind, uint64_t* seconds) {
  return StatxTime(AT_FDCWD, path, 0, kind, seconds);
}

int PosixPlatform::SetFileTime(int fd, FileTimeKind kind, uint64_t seconds) {
  struct timespec times[2];
  if (const int error = TimesToSet(kind, seconds, times); error != 0) return error;
  return ::futimens(fd, times) == 0 ? 0 : -errno;
}

int PosixPlatform::SetPathTime(const char* path, FileTimeKind kind, uint64_t seconds) {
  struct timespec times[2];
  if (const int error = TimesToSet(kind, seconds, times); error != 0) return error;
  return ::utimensat(AT_FDCWD, path, times, 0) == 0 ? 0 : -errno;
}

}  // namespace velk::platform
