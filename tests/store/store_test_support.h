// Shared helpers of the store tests: temporary directories, keyed files
// built byte by byte from the documented layouts, opening them into a
// FileControl, and child processes.
#pragma once

#include "error_of.h"
#include "file_bytes.h"
#include "pipe_signal.h"
#include "temp_dir.h"
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/platform.h"
#include "keyed/key_block_form.h"
#include "store/block_cache.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/keyed_geometry.h"
#include "store/library_settings.h"

namespace velk::store::testing {

// Puts the library settings to the defaults that VelkLibInit sets.
inline void ResetSettings() {
  LibrarySettings& s = Settings();
  s.multithreaded = false;
  for (auto& option : s.options) option = 0;
  s.options[kOptionGrowPastMaximum] = 1;
  s.options[kOptionBlockBuffers] = 5;
  s.options[kOptionMemoryMap] = 1;
  s.lockBase = 0x80000000u;
  s.newFileMode = 0x180;
  s.updateCounter = 0;
  SetBlockDiagnosticSink(nullptr);
}

inline void SetOption(int number, int value) { Settings().options[number] = value; }

using velk::testing::TempDir;

// Big-endian and little-endian writers of the tests' own, so that fixtures do
// not depend on the codecs under test.
inline void Be16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
inline void Be32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
}
inline void Le32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
  b[at + 2] = uint8_t(v >> 16);
  b[at + 3] = uint8_t(v >> 24);
}
inline uint32_t ReadBe32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint32_t ReadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Geometry of a keyed test file.
struct KeyedSpec {
  int blockSizeCode = 0;  // B = (code + 1) x 1024
  bool mapBased = false;
  uint32_t endOfFile = 512;
  uint32_t freeChain = 0;
  uint32_t updateCount = 0;
  bool updateCheck = true;  // FileFlags bit 6, with a matching UpdateCheck
  uint8_t segmentCount = 0;
  uint32_t creationStamp = 0x01020304;
  int recordLength = 100;
  int keyLength = 10;
};

// The 512 header bytes of a keyed file, written field by field at the
// documented offsets.
inline std::vector<uint8_t> KeyedHeaderBytes(const KeyedSpec& s) {
  std::vector<uint8_t> h(512, 0);
  std::memcpy(h.data(), "[Dqekey]", 8);
  Be16(h, 8, uint32_t(s.recordLength));
  Be16(h, 18, uint32_t(s.keyLength));
  Be32(h, 28, s.freeChain);
  Be32(h, 32, s.endOfFile);
  Le32(h, 36, s.updateCount);
  // Key 0 is the key kept outside the data, as creation writes it (an empty
  // descriptor without one).
  h[104 + 1] = s.keyLength != 0 ? 0xFF : 0x00;
  h[104 + 3] = uint8_t(s.keyLength);
  h[108] = 0xFF;
  Be32(h, 232, s.creationStamp);
  h[240] = uint8_t(s.blockSizeCode);
  h[241] = uint8_t((s.mapBased ? 0x01 : 0) | (s.updateCheck ? 0x40 : 0));
  h[248] = s.segmentCount;
  if (s.updateCheck) {
    h[253] = h[38] ^ h[36];
    h[254] = h[39] ^ h[37];
  }
  return h;
}

// A block image: type, self-address, then `fill` everywhere after byte 5.
inline std::vector<uint8_t> BlockBytes(size_t blockSize, uint8_t type, uint32_t address, uint8_t fill = 0) {
  std::vector<uint8_t> b(blockSize, fill);
  b[0] = type;
  Be32(b, 1, address);
  b[5] = 0;
  return b;
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes, uint64_t at = 0) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(at)), ssize_t(bytes.size()));
  ::close(fd);
}

inline std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t at, size_t count) {
  return velk::testing::ReadFileBytes(path, at, count);
}

// Writes a keyed file: the header, then `blocks` (address, image) pairs.
inline void MakeKeyedFile(const std::string& path, const KeyedSpec& spec,
                          const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& blocks = {}) {
  WriteBytes(path, KeyedHeaderBytes(spec));
  for (const auto& [position, image] : blocks) WriteBytes(path, image, position);
}

// An open keyed file as the store's open leaves it, with one channel.
struct OpenKeyed {
  std::unique_ptr<FileControl> file = std::make_unique<FileControl>();
  Channel* channel = nullptr;

  explicit OpenKeyed(const std::string& path, int channelIndex = 0) {
    int fd = platform::OpenFile(path.c_str(), platform::Access::kReadWrite, platform::Share::kFull);
    if (fd < 0) throw Error(-fd + 256);
    uint8_t header[256];
    if (platform::ReadAt(fd, header, sizeof header, 0) != 256) throw Error(17);
    file->descriptor = fd;
    file->path = path;
    file->blockForm = &keyed::KeyBlockForm();
    LoadKeyedGeometry(*file, header);
    CreatePool(*file);
    channel = &ChannelTable()[channelIndex];
    channel->handle = 1000 + channelIndex;
    channel->file = file.get();
    file->channel = channel;
    file->handleCount = 1;
  }
  ~OpenKeyed() {
    for (Channel& c : ChannelTable()) {
      if (c.file == file.get()) c = Channel{};
    }
    for (int s = 1; s < kSegmentSlots; ++s) {
      if (file->segmentDescriptors[s] > 0) platform::CloseFile(file->segmentDescriptors[s]);
    }
    if (file->descriptor >= 0) platform::CloseFile(file->descriptor);
  }
  FileControl& operator*() { return *file; }
  FileControl* operator->() { return file.get(); }
};

using velk::testing::ErrorOf;
using velk::testing::Got;

// Starts `body` in a child process; its result (0..255) becomes the exit
// status. A raised error exits with 200 + (number % 50).
inline pid_t StartChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    int result = 255;
    try {
      result = body();
    } catch (const Error& error) {
      result = 200 + (error.number() % 50);
    } catch (...) {
      result = 254;
    }
    _exit(result);
  }
  return pid;
}

// The exit status of a child, or -1 when it did not exit normally.
inline int WaitChild(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int RunInChild(const std::function<int()>& body) { return WaitChild(StartChild(body)); }

// Whether a new open file description of `path` could take an exclusive lock
// on [offset, offset + length) now (true: nobody holds it).
inline bool RangeFree(const std::string& path, uint64_t offset, uint64_t length = 1) {
  int fd = platform::OpenFile(path.c_str(), platform::Access::kReadWrite, platform::Share::kFull);
  if (fd < 0) return false;
  platform::LockOutcome outcome = platform::LockRange(fd, offset, length, platform::LockWait::kFailAtOnce);
  platform::CloseFile(fd);
  return outcome == platform::LockOutcome::kLocked;
}

// The byte whose lock is a keyed file's header lock, and whether another
// open file description could take it now.
inline constexpr uint64_t kHeaderLockByte = 0x80000100;
inline bool HeaderLockFree(const std::string& path) { return RangeFree(path, kHeaderLockByte); }

using velk::testing::Signal;

}  // namespace velk::store::testing
