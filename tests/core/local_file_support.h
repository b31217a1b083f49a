// Local files for the core tests of the record, lock and maintenance calls:
// indexed files written byte by byte from the documented layout, and handles
// on them planted into the process tables as an open leaves them.
#pragma once

#include "file_bytes.h"
#include "pipe_signal.h"
#include "temp_dir.h"
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/core/test_support.h"

namespace velk::testing {

inline void PutBe(std::vector<uint8_t>& b, size_t at, uint32_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * (width - 1 - i)));
}

// An indexed file: the 512-byte header, then `count` records, record n
// filled with the byte n + 1.
inline void MakeIndexedFile(const std::string& path, int recordLength, int32_t maxRecords, int32_t count) {
  std::vector<uint8_t> bytes(512, 0);
  std::memcpy(bytes.data(), "[Dqeind]", 8);
  PutBe(bytes, 8, uint32_t(recordLength), 2);
  PutBe(bytes, 10, uint32_t(maxRecords), 4);
  PutBe(bytes, 14, uint32_t(count), 4);
  for (int32_t n = 0; n < count; ++n) bytes.insert(bytes.end(), size_t(recordLength), uint8_t(n + 1));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  ::close(fd);
}

inline std::vector<uint8_t> FileBytes(const std::string& path, uint64_t at, size_t count) {
  return velk::testing::ReadFileBytes(path, at, count);
}

// A FileControl of an open local file on the open-file list, as the first
// open leaves it: the descriptor open with full sharing, path and identity.
inline store::FileControl* PlantLocalFile(const std::string& path, int kind, platform::Share share = platform::Share::kFull) {
  store::FileControl* file = PlantFile(path.c_str());
  file->fileType = kind;
  file->descriptor = platform::OpenFile(path.c_str(), platform::Access::kReadWrite, share);
  EXPECT_GE(file->descriptor, 0);
  platform::FileStatus status;
  EXPECT_EQ(platform::StatDescriptor(file->descriptor, &status), 0);
  file->device = status.device;
  file->inode = status.inode;
  return file;
}

// An indexed file planted as the open leaves it, with its header's fields.
inline store::FileControl* PlantIndexedFile(const std::string& path) {
  store::FileControl* file = PlantLocalFile(path, store::kKindIndexed);
  uint8_t h[256] = {};
  EXPECT_EQ(platform::ReadAt(file->descriptor, h, sizeof h, 0), 256);
  file->recordLength = h[8] << 8 | h[9];
  file->recordLimit = int32_t(uint32_t(h[10]) << 24 | h[11] << 16 | h[12] << 8 | h[13]);
  file->recordCount = int32_t(uint32_t(h[14]) << 24 | h[15] << 16 | h[16] << 8 | h[17]);
  return file;
}

// A handle on `file` at channel table entry `index`, set up as the open of
// an indexed file sets it up: record 0, position 512, a zeroed record buffer.
inline int PlantIndexedHandle(int index, int service, store::FileControl* file, uint32_t channelFlags = 0) {
  const int handle = PlantHandle(index, service, file);
  store::Channel& c = store::ChannelTable()[index];
  c.recordImage.assign(size_t(file->recordLength), 0);
  c.byteOffset = 512;
  c.channelFlags = channelFlags;
  file->channel = &c;
  return handle;
}

// Runs `body` in a child process and returns its exit status (-1 when it did
// not exit normally).
inline int RunInChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The result of another process's open of `path` with full sharing:
// 0 opened, -EBUSY refused by an exclusive user.
inline int OpenFromOtherProcess(const std::string& path) {
  return -RunInChild([&] {
    int fd = platform::OpenFile(path.c_str(), platform::Access::kReadWrite, platform::Share::kFull);
    if (fd >= 0) return 0;
    return -fd;
  });
}

}  // namespace velk::testing
