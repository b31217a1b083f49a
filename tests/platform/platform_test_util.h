// Helpers for the platform tests: a fresh temporary directory, child
// processes, and a view of the kernel's lock table.
#pragma once

#include "temp_dir.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace velk::platform::test {

using velk::testing::TempDir;

// A child process started with StartChild; Wait() collects its exit status.
struct Child {
  pid_t pid = -1;
  // The child's exit status, or -1 when it could not be started or did not
  // end normally.
  int Wait() const {
    if (pid <= 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// Runs `body` in a forked child whose exit status is `body`'s result. The
// child never returns into the test framework (and runs no exit handlers).
inline Child StartChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return Child{pid};
}

inline int RunInChild(const std::function<int()>& body) { return StartChild(body).Wait(); }

// Whether the kernel lists a blocked lock request ("->") on inode `inode`.
inline bool HasLockWaiter(uint64_t inode) {
  std::ifstream locks("/proc/locks");
  const std::string needle = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

inline int CountOpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

}  // namespace velk::platform::test
