// A platform for tests that fails chosen calls. It wraps a real platform
// (the production one unless told otherwise), counts every call by kind, and
// makes the N-th call of a kind fail with a chosen errno value or move fewer
// bytes than asked. A sweep arms N = 1, 2, ... until a run ends without the
// fault firing:
//
//   FaultPlatform faults;
//   ScopedPlatform use(faults);
//   for (int n = 1;; ++n) {
//     faults.FailNth(Fault::kWrite, n, EIO);
//     ... run the operation, check its outcome ...
//     if (!faults.Fired()) break;
//   }
//
// Thread safety: calls may come from any thread (the keep-alive thread of a
// remote service does socket I/O); the counters and the armed faults are
// kept under one mutex.
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/platform.h"

namespace velk::testing {

// The kinds of call that can be made to fail. kOpen covers opening and
// creating a file; kLock taking a byte-range lock and kUnlock releasing one.
enum class Fault {
  kOpen,
  kRead,
  kWrite,
  kLock,
  kUnlock,
  kTruncate,
  kMap,
  kAllocate,
  kSync,
  kClose,
  kConnect,
  kSend,
  kReceive,
};
inline constexpr size_t kFaultKinds = 13;

class FaultPlatform : public platform::Platform {
 public:
  explicit FaultPlatform(platform::Platform& real = platform::Posix()) : real_(real) {}

  // The n-th call of `kind` from now (1: the next one) fails with
  // -errnoValue and does nothing (a close still releases the descriptor; a
  // lock fails as busy for EAGAIN, as a failure otherwise). Replaces a fault
  // armed earlier for that kind.
  void FailNth(Fault kind, int n, int errnoValue) { Arm(kind, n, errnoValue, std::nullopt); }

  // The n-th call of `kind` (kRead, kWrite, kSend or kReceive) from now moves
  // at most `bytes` bytes and reports what it moved.
  void ShortNth(Fault kind, int n, size_t bytes) { Arm(kind, n, 0, bytes); }

  // Disarms every fault; the counts stay.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Armed& armed : armed_) armed = Armed{};
  }

  // Calls of `kind` since construction.
  int Calls(Fault kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[Index(kind)];
  }

  // Whether an armed fault has fired since it was armed.
  bool Fired() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
  }

  int OpenFile(const char* path, platform::Access access, platform::Share share) override {
    if (auto f = Take(Fault::kOpen)) return -f->error;
    return real_.OpenFile(path, access, share);
  }
  int CreateFile(const char* path, unsigned mode, platform::Share share) override {
    if (auto f = Take(Fault::kOpen)) return -f->error;
    return real_.CreateFile(path, mode, share);
  }
  int CloseFile(int fd) override {
    if (auto f = Take(Fault::kClose)) {
      real_.CloseFile(fd);
      return -f->error;
    }
    return real_.CloseFile(fd);
  }
  int64_t ReadAt(int fd, void* buffer, size_t length, uint64_t offset) override {
    if (auto f = Take(Fault::kRead)) {
      if (!f->shortBytes) return -f->error;
      return real_.ReadAt(fd, buffer, std::min(length, *f->shortBytes), offset);
    }
    return real_.ReadAt(fd, buffer, length, offset);
  }
  int64_t WriteAt(int fd, const void* buffer, size_t length, uint64_t offset) override {
    if (auto f = Take(Fault::kWrite)) {
      if (!f->shortBytes) return -f->error;
      const size_t part = std::min(length, *f->shortBytes);
      if (part == 0) return 0;
      return real_.WriteAt(fd, buffer, part, offset);
    }
    return real_.WriteAt(fd, buffer, length, offset);
  }
  int64_t FileLength(int fd) override { return real_.FileLength(fd); }
  int Truncate(int fd, uint64_t length) override {
    if (auto f = Take(Fault::kTruncate)) return -f->error;
    return real_.Truncate(fd, length);
  }
  int Sync(int fd) override {
    if (auto f = Take(Fault::kSync)) return -f->error;
    return real_.Sync(fd);
  }
  int Allocate(int fd, uint64_t offset, uint64_t length) override {
    if (auto f = Take(Fault::kAllocate)) return -f->error;
    return real_.Allocate(fd, offset, length);
  }
  int StatPath(const char* path, platform::FileStatus* status) override {
    return real_.StatPath(path, status);
  }
  int StatDescriptor(int fd, platform::FileStatus* status) override {
    return real_.StatDescriptor(fd, status);
  }
  int RemoveFile(const char* path) override { return real_.RemoveFile(path); }
  int RemoveDirectory(const char* path) override { return real_.RemoveDirectory(path); }

  int Map(int fd, uint64_t offset, size_t length, bool writable, void** address) override {
    if (auto f = Take(Fault::kMap)) return -f->error;
    return real_.Map(fd, offset, length, writable, address);
  }
  int Remap(void** address, size_t oldLength, size_t newLength) override {
    if (auto f = Take(Fault::kMap)) return -f->error;
    return real_.Remap(address, oldLength, newLength);
  }
  int Unmap(void* address, size_t length) override { return real_.Unmap(address, length); }

  platform::LockOutcome LockRange(int fd, uint64_t offset, uint64_t length,
                                  platform::LockWait wait) override {
    if (auto f = Take(Fault::kLock)) return LockFailure(*f);
    return real_.LockRange(fd, offset, length, wait);
  }
  platform::LockOutcome UnlockRange(int fd, uint64_t offset, uint64_t length) override {
    if (auto f = Take(Fault::kUnlock)) {
      errno = f->error;
      return platform::LockOutcome::kFailed;
    }
    return real_.UnlockRange(fd, offset, length);
  }

  platform::UtcTime UtcNow() override { return real_.UtcNow(); }
  uint64_t SecondsSinceEpoch() override { return real_.SecondsSinceEpoch(); }
  void SleepMilliseconds(unsigned milliseconds) override { real_.SleepMilliseconds(milliseconds); }
  int GetFileTime(int fd, platform::FileTimeKind kind, uint64_t* seconds) override {
    return real_.GetFileTime(fd, kind, seconds);
  }
  int SetFileTime(int fd, platform::FileTimeKind kind, uint64_t seconds) override {
    return real_.SetFileTime(fd, kind, seconds);
  }
  int GetPathTime(const char* path, platform::FileTimeKind kind, uint64_t* seconds) override {
    return real_.GetPathTime(path, kind, seconds);
  }
  int SetPathTime(const char* path, platform::FileTimeKind kind, uint64_t seconds) override {
    return real_.SetPathTime(path, kind, seconds);
  }

  int ConnectTcp(const char* host, uint16_t port, int waitMilliseconds) override {
    if (auto f = Take(Fault::kConnect)) return -f->error;
    return real_.ConnectTcp(host, port, waitMilliseconds);
  }
  bool WaitSocket(int socket, platform::SocketWait wait, int waitMilliseconds) override {
    return real_.WaitSocket(socket, wait, waitMilliseconds);
  }
  int64_t Receive(int socket, void* buffer, size_t length) override {
    if (auto f = Take(Fault::kReceive)) {
      if (!f->shortBytes) return -f->error;
      return real_.Receive(socket, buffer, std::max<size_t>(1, std::min(length, *f->shortBytes)));
    }
    return real_.Receive(socket, buffer, length);
  }
  int64_t Send(int socket, const void* buffer, size_t length) override {
    if (auto f = Take(Fault::kSend)) {
      if (!f->shortBytes) return -f->error;
      return real_.Send(socket, buffer, std::max<size_t>(1, std::min(length, *f->shortBytes)));
    }
    return real_.Send(socket, buffer, length);
  }
  int SetAbortiveClose(int socket) override { return real_.SetAbortiveClose(socket); }
  int CloseSocket(int socket) override { return real_.CloseSocket(socket); }
  void BlockPipeSignal(platform::PipeSignalGuard::State& saved) override {
    real_.BlockPipeSignal(saved);
  }
  void RestorePipeSignal(const platform::PipeSignalGuard::State& saved) override {
    real_.RestorePipeSignal(saved);
  }

 private:
  struct Armed {
    int at = 0;  // the count at which it fires; 0: not armed
    int error = 0;
    std::optional<size_t> shortBytes;
  };

  static size_t Index(Fault kind) { return static_cast<size_t>(kind); }

  void Arm(Fault kind, int n, int errnoValue, std::optional<size_t> shortBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_[Index(kind)] = Armed{counts_[Index(kind)] + n, errnoValue, shortBytes};
    fired_ = false;
  }

  // Counts a call of `kind`; the fault to apply when this is the armed one.
  std::optional<Armed> Take(Fault kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int count = ++counts_[Index(kind)];
    Armed& armed = armed_[Index(kind)];
    if (armed.at == 0 || armed.at != count) return std::nullopt;
    const Armed firing = armed;
    armed = Armed{};
    fired_ = true;
    return firing;
  }

  // The store may read errno after a failed lock, as after the real one.
  static platform::LockOutcome LockFailure(const Armed& fault) {
    errno = fault.error;
    return fault.error == EAGAIN ? platform::LockOutcome::kBusy : platform::LockOutcome::kFailed;
  }

  platform::Platform& real_;
  mutable std::mutex mutex_;
  std::array<int, kFaultKinds> counts_{};
  std::array<Armed, kFaultKinds> armed_{};
  bool fired_ = false;
};

// Makes `platform` current while it lives, then puts back the one before.
class ScopedPlatform {
 public:
  explicit ScopedPlatform(platform::Platform& platform)
      : previous_(platform::SetCurrentForTesting(&platform)) {}
  ~ScopedPlatform() { platform::SetCurrentForTesting(previous_); }
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  platform::Platform* previous_;
};

}  // namespace velk::testing
