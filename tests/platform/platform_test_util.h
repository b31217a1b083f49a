// Helpers for the platform tests: a fresh temporary directory, child
// processes, and a view of the kernel's lock table.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace velk::platform::test {

// A directory made with mkdtemp under /tmp, removed with its contents.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/velk-platform-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    ::nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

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
