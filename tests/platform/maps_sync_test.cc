// Durability, space reservation and memory maps of the production platform.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform_test_util.h"

namespace velk::platform {
namespace {

using test::TempDir;

class MapsSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = CreateFile(dir_.File("f").c_str(), 0600, Share::kFull);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { CloseFile(fd_); }

  TempDir dir_;
  int fd_ = -1;
};

TEST_F(MapsSyncTest, SyncAndAllocate) {
  EXPECT_EQ(WriteAt(fd_, "abc", 3, 0), 3);
  EXPECT_EQ(Sync(fd_), 0);
  EXPECT_EQ(Sync(-1), -EBADF);
  // Reserving extends with zeros and keeps what is there.
  EXPECT_EQ(Allocate(fd_, 0, 8192), 0);
  EXPECT_EQ(FileLength(fd_), 8192);
  char head[4] = {};
  EXPECT_EQ(ReadAt(fd_, head, 4, 0), 4);
  EXPECT_EQ(std::string(head, 4), std::string("abc\0", 4));
  EXPECT_EQ(Allocate(fd_, 0, 0), -EINVAL);
  EXPECT_EQ(Allocate(fd_, uint64_t{1} << 63, 1), -EINVAL);
}

// A shared map sees the file's writes and writes through to the file; it
// grows with Remap and goes with Unmap.
TEST_F(MapsSyncTest, MapRemapUnmap) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  ASSERT_EQ(Truncate(fd_, 2 * page), 0);
  ASSERT_EQ(WriteAt(fd_, "hello", 5, 10), 5);
  void* address = nullptr;
  ASSERT_EQ(Map(fd_, 0, page, true, &address), 0);
  EXPECT_EQ(std::memcmp(static_cast<char*>(address) + 10, "hello", 5), 0);
  std::memcpy(address, "XY", 2);
  char back[2] = {};
  EXPECT_EQ(ReadAt(fd_, back, 2, 0), 2);
  EXPECT_EQ(std::string(back, 2), "XY");

  ASSERT_EQ(WriteAt(fd_, "far", 3, page + 1), 3);
  ASSERT_EQ(Remap(&address, page, 2 * page), 0);
  EXPECT_EQ(std::memcmp(static_cast<char*>(address) + page + 1, "far", 3), 0);
  EXPECT_EQ(Unmap(address, 2 * page), 0);

  EXPECT_EQ(Map(fd_, 1, page, false, &address), -EINVAL);  // unaligned offset
  EXPECT_EQ(Map(fd_, 0, 0, false, &address), -EINVAL);
  const int readOnly = OpenFile(dir_.File("f").c_str(), Access::kReadOnly, Share::kFull);
  ASSERT_GE(readOnly, 0);
  EXPECT_EQ(Map(readOnly, 0, page, true, &address), -EACCES);
  EXPECT_EQ(CloseFile(readOnly), 0);
}

}  // namespace
}  // namespace velk::platform
