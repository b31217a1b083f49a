// The current platform and the free functions that forward to it.
#include <atomic>
#include <cerrno>

#include "platform/platform.h"
#include "platform/posix_platform.h"

namespace velk::platform {
namespace {

// Null while the production platform is current. Loaded on every OS call: an
// acquire load costs next to nothing beside a system call.
std::atomic<Platform*> installed{nullptr};

}  // namespace

// The object is built on the first call, which C++ makes thread-safe, so code running during
// static initialisation can already use it.
Platform& Posix() {
  static PosixPlatform posix;
  return posix;
}

// The acquire load pairs with the release in the two installers: a thread that sees the new
// pointer also sees the finished object behind it. Nothing is remembered between calls, so a swap
// takes effect at the next forwarded call.
Platform& Current() {
  Platform* platform = installed.load(std::memory_order_acquire);
  return platform != nullptr ? *platform : Posix();
}

// A null from MakeConfinedPlatform leaves the current platform in place. On success the confined
// one replaces whatever was installed, and the old pointer is not handed back.
int ConfinePaths(int rootFd, bool followSymlinks) {
  Platform* confined = MakeConfinedPlatform(rootFd, followSymlinks);
  if (confined == nullptr) return -EINVAL;
  installed.store(confined, std::memory_order_release);
  return 0;
}

// The exchange is one step, so the result is exactly the platform replaced. Passing null after
// ConfinePaths returns the confined platform and ends the confinement; passing that result back
// restores it.
Platform* SetCurrentForTesting(Platform* platform) {
  return installed.exchange(platform, std::memory_order_acq_rel);
}

// Constructor and destructor each look up the current platform, so it must not be swapped while a
// guard lives: the saved state would be restored by a platform that did not write it.
PipeSignalGuard::PipeSignalGuard() { Current().BlockPipeSignal(state_); }

PipeSignalGuard::~PipeSignalGuard() { Current().RestorePipeSignal(state_); }

// Results pass through unchanged, negative errno values included. A descriptor does not record
// which platform opened it; later calls on it go to whichever is current then.
int OpenFile(const char* path, Access access, Share share) {
  return Current().OpenFile(path, access, share);
}
int CreateFile(const char* path, unsigned mode, Share share) {
  return Current().CreateFile(path, mode, share);
}
int CloseFile(int fd) { return Current().CloseFile(fd); }
int64_t ReadAt(int fd, void* buffer, size_t length, uint64_t offset) {
  return Current().ReadAt(fd, buffer, length, offset);
}
int64_t WriteAt(int fd, const void* buffer, size_t length, uint64_t offset) {
  return Current().WriteAt(fd, buffer, length, offset);
}
int64_t FileLength(int fd) { return Current().FileLength(fd); }
int Truncate(int fd, uint64_t length) { return Current().Truncate(fd, length); }
int Sync(int fd) { return Current().Sync(fd); }
int Allocate(int fd, uint64_t offset, uint64_t length) {
  return Current().Allocate(fd, offset, length);
}
int StatPath(const char* path, FileStatus* status) { return Current().StatPath(path, status); }
int StatDescriptor(int fd, FileStatus* status) { return Current().StatDescriptor(fd, status); }
int RemoveFile(const char* path) { return Current().RemoveFile(path); }
int RemoveDirectory(const char* path) { return Current().RemoveDirectory(path); }
int Map(int fd, uint64_t offset, size_t length, bool writable, void** address) {
  return Current().Map(fd, offset, length, writable, address);
}
int Remap(void** address, size_t oldLength, size_t newLength) {
  return Current().Remap(address, oldLength, newLength);
}
int Unmap(void* address, size_t length) { return Current().Unmap(address, length); }
LockOutcome LockRange(int fd, uint64_t offset, uint64_t length, LockWait wait) {
  return Current().LockRange(fd, offset, length, wait);
}
LockOutcome UnlockRange(int fd, uint64_t offset, uint64_t length) {
  return Current().UnlockRange(fd, offset, length);
}
// Time comes from the installed platform too, so a replacement can hold the clock still or return
// from sleeps at once.
UtcTime UtcNow() { return Current().UtcNow(); }
uint64_t SecondsSinceEpoch() { return Current().SecondsSinceEpoch(); }
void SleepMilliseconds(unsigned milliseconds) { Current().SleepMilliseconds(milliseconds); }
int GetFileTime(int fd, FileTimeKind kind, uint64_t* seconds) {
  return Current().GetFileTime(fd, kind, seconds);
}
int SetFileTime(int fd, FileTimeKind kind, uint64_t seconds) {
  return Current().SetFileTime(fd, kind, seconds);
}
int GetPathTime(const char* path, FileTimeKind kind, uint64_t* seconds) {
  return Current().GetPathTime(path, kind, seconds);
}
int SetPathTime(const char* path, FileTimeKind kind, uint64_t seconds) {
  return Current().SetPathTime(path, kind, seconds);
}
int ConnectTcp(const char* host, uint16_t port, int waitMilliseconds) {
  return Current().ConnectTcp(host, port, waitMilliseconds);
}
bool WaitSocket(int socket, SocketWait wait, int waitMilliseconds) {
  return Current().WaitSocket(socket, wait, waitMilliseconds);
}
int64_t Receive(int socket, void* buffer, size_t length) {
  return Current().Receive(socket, buffer, length);
}
int64_t Send(int socket, const void* buffer, size_t length) {
  return Current().Send(socket, buffer, length);
}
int SetAbortiveClose(int socket) { return Current().SetAbortiveClose(socket); }
// Sockets are closed through their own method rather than CloseFile, so a replacement platform
// that tracks descriptors has to handle both.
int CloseSocket(int socket) { return Current().CloseSocket(socket); }

}  // namespace velk::platform
