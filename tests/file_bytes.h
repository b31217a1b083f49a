// Reading a file's bytes behind the library's back, for tests that check
// what the library left on disk. Shared by every test folder.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velk::testing {

// Up to `count` bytes of `path` from offset `at`; fewer at the end of the
// file, none when the file cannot be opened or read.
inline std::vector<uint8_t> ReadFileBytes(const std::string& path, uint64_t at, size_t count) {
  std::vector<uint8_t> out(count, 0);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = ::pread(fd, out.data(), count, off_t(at));
  ::close(fd);
  out.resize(n < 0 ? 0 : size_t(n));
  return out;
}

}  // namespace velk::testing
