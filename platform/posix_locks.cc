// Byte-range locks on POSIX as open-file-description locks.
//
// Why F_OFD_SETLK and not F_SETLK: classic fcntl locks belong to the process,
// so closing any descriptor of a file in the process drops every lock the
// process holds on it, and two descriptors of one process never conflict.
// The store opens one file through several descriptors (a second FileControl
// reached by another path, a reopen without sharing) and needs each
// descriptor's locks to stay its own. OFD locks give that: they are owned by
// the open file description, released only when its last descriptor closes,
// and conflict between two opens in one process as between two processes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/platform.h"
#include "platform/posix_platform.h"

namespace velk::platform {
namespace {

constexpr uint64_t kLowEnd = 1ULL << 62;     // low range: [0, 2^62)
constexpr uint64_t kHighStart = 1ULL << 63;  // high range: [2^63, 2^63 + 2^61)
constexpr uint64_t kHighEnd = kHighStart + (1ULL << 61);
constexpr uint64_t kHighMapped = 1ULL << 62;  // ... maps to [2^62, 2^62 + 2^61)

static_assert(kHighMapped + (kHighEnd - kHighStart) <= static_cast<uint64_t>(INT64_MAX),
              "mapped high range must fit a positive off_t");
static_assert(kLowEnd <= kHighMapped, "the mapped ranges must not overlap");

// Maps a store lock range to the file offset it locks; false when the range
// does not lie wholly inside one of the two ranges.
bool MapRange(uint64_t offset, uint64_t length, off_t* start) {
  if (length == 0) return false;
  if (offset < kLowEnd) {
    if (length > kLowEnd - offset) return false;
    *start = static_cast<off_t>(offset);
    return true;
  }
  if (offset >= kHighStart && offset < kHighEnd) {
    if (length > kHighEnd - offset) return false;
    *start = static_cast<off_t>(kHighMapped + (offset - kHighStart));
    return true;
  }
  return false;
}

LockOutcome SetLock(int fd, short type, uint64_t offset, uint64_t length, LockWait wait) {
  off_t start = 0;
  if (!MapRange(offset, length, &start)) {
    errno = EINVAL;
    return LockOutcome::kFailed;
  }
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = static_cast<off_t>(length);
  lock.l_pid = 0;  // required for OFD locks
  const int command = wait == LockWait::kWait ? F_OFD_SETLKW : F_OFD_SETLK;
  for (;;) {
    if (::fcntl(fd, command, &lock) == 0) return LockOutcome::kLocked;
    if (errno != EINTR) break;
  }
  // EAGAIN and EACCES both mean "held by another descriptor"; EDEADLK is not
  // given for OFD locks today but would mean the same to the caller.
  if (errno == EAGAIN || errno == EACCES || errno == EDEADLK) return LockOutcome::kBusy;
  return LockOutcome::kFailed;
}

}  // namespace

LockOutcome PosixPlatform::LockRange(int fd, uint64_t offset, uint64_t length, LockWait wait) {
  // A write lock needs a descriptor open for writing; a read-only one takes a
  // read lock, which still conflicts with every other descriptor's write lock.
  // The kernel says EBADF for a write lock on a read-only descriptor, so the
  // common case costs one call instead of asking for the access mode first.
  const LockOutcome outcome = SetLock(fd, F_WRLCK, offset, length, wait);
  if (outcome != LockOutcome::kFailed || errno != EBADF) return outcome;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY) return LockOutcome::kFailed;
  return SetLock(fd, F_RDLCK, offset, length, wait);
}

LockOutcome PosixPlatform::UnlockRange(int fd, uint64_t offset, uint64_t length) {
  const LockOutcome outcome = SetLock(fd, F_UNLCK, offset, length, LockWait::kFailAtOnce);
  // Unlocking never conflicts; any refusal is a failure.
  return outcome == LockOutcome::kBusy ? LockOutcome::kFailed : outcome;
}

}  // namespace velk::platform
