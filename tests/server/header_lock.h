// The header lock of a keyed file, held by this process (to the server, one
// more local process) for as long as the object lives, so that a server call
// on the shared file waits for it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "store/os_locks.h"

namespace velk::testing {

class HeldHeaderLock {
 public:
  explicit HeldHeaderLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    struct stat info {};
    if (fd_ >= 0 && ::fstat(fd_, &info) == 0) inode_ = static_cast<unsigned long>(info.st_ino);
    if (fd_ >= 0) store::LockRange(fd_, store::kKeyedHeaderLockOffset, store::kKeyedHeaderLockLength, true);
  }
  ~HeldHeaderLock() { Release(); }
  HeldHeaderLock(const HeldHeaderLock&) = delete;
  HeldHeaderLock& operator=(const HeldHeaderLock&) = delete;

  bool held() const { return fd_ >= 0; }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // True once another process waits for a lock on this file (the kernel
  // lists blocked requests with "->" in /proc/locks), within `limit`.
  bool AwaitWaiter(std::chrono::milliseconds limit) const {
    const std::string node = ":" + std::to_string(inode_) + " ";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream locks("/proc/locks");
      for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos && line.find(node) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  int fd_ = -1;
  unsigned long inode_ = 0;
};

}  // namespace velk::testing
