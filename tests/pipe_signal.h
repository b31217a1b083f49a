// A one-way pipe that orders steps between a parent and a forked child.
// Shared by every test folder.
#pragma once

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
  // The byte sent, or 0 when the other side closed its end without sending.
  char Wait() {
    char c = 0;
    if (::read(fds_[0], &c, 1) != 1) return 0;
    return c;
  }

 private:
  int fds_[2];
};

}  // namespace velk::testing
