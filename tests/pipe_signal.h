// A one-way pipe that orders steps between a parent and a forked child.
// Shared by every test folder.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdlib>

namespace velk::testing {

class Signal {
 public:
  Signal() {
    if (::pipe(fds_) != 0) std::abort();
  }
  ~Signal() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void Send(char c = 'x') {
    if (::write(fds_[1], &c, 1) != 1) std::abort();
  }
  // The byte sent, or 0 when none came within 30 seconds. Both processes
  // keep both ends after a fork, so a side that died never shows as an end
  // of file: the bound is what turns a lost peer into a failure, not a hang.
  char Wait() {
    struct pollfd p = {fds_[0], POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return 0;
    char c = 0;
    if (::read(fds_[0], &c, 1) != 1) return 0;
    return c;
  }

 private:
  int fds_[2];
};

}  // namespace velk::testing
