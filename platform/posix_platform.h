// The production platform for POSIX systems. Its methods are defined in the
// posix_*.cc files, one concern each; nothing outside platform/ names it
// (the rest of the library reaches it through Posix() and Current()).
#pragma once

#include "platform/platform.h"

namespace velk::platform {

class PosixPlatform : public Platform {
 public:
  int OpenFile(const char* path, Access access, Share share) override;
  int CreateFile(const char* path, unsigned mode, Share share) override;
  int CloseFile(int fd) override;
  int64_t ReadAt(int fd, void* buffer, size_t length, uint64_t offset) override;
  int64_t WriteAt(int fd, const void* buffer, size_t length, uint64_t offset) override;
  int64_t FileLength(int fd) override;
  int Truncate(int fd, uint64_t length) override;
  int Sync(int fd) override;
  int Allocate(int fd, uint64_t offset, uint64_t length) override;
  int StatPath(const char* path, FileStatus* status) override;
  int StatDescriptor(int fd, FileStatus* status) override;
  int RemoveFile(const char* path) override;
  int RemoveDirectory(const char* path) override;
  int Map(int fd, uint64_t offset, size_t length, bool writable, void** address) override;
  int Remap(void** address, size_t oldLength, size_t newLength) override;
  int Unmap(void* address, size_t length) override;
  LockOutcome LockRange(int fd, uint64_t offset, uint64_t length, LockWait wait) override;
  LockOutcome UnlockRange(int fd, uint64_t offset, uint64_t length) override;
  UtcTime UtcNow() override;
  uint64_t SecondsSinceEpoch() override;
  void SleepMilliseconds(unsigned milliseconds) override;
  int GetFileTime(int fd, FileTimeKind kind, uint64_t* seconds) override;
  int SetFileTime(int fd, FileTimeKind kind, uint64_t seconds) override;
  int GetPathTime(const char* path, FileTimeKind kind, uint64_t* seconds) override;
  int SetPathTime(const char* path, FileTimeKind kind, uint64_t seconds) override;
  int ConnectTcp(const char* host, uint16_t port, int waitMilliseconds) override;
  bool WaitSocket(int socket, SocketWait wait, int waitMilliseconds) override;
  int64_t Receive(int socket, void* buffer, size_t length) override;
  int64_t Send(int socket, const void* buffer, size_t length) override;
  int SetAbortiveClose(int socket) override;
  int CloseSocket(int socket) override;
  void BlockPipeSignal(PipeSignalGuard::State& saved) override;
  void RestorePipeSignal(const PipeSignalGuard::State& saved) override;
};

// A PosixPlatform whose path functions resolve beneath `rootFd` only (see
// ConfinePaths in platform.h). Made once; lives for the whole process.
Platform* MakeConfinedPlatform(int rootFd, bool followSymlinks);

}  // namespace velk::platform
