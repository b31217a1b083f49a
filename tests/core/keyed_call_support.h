// A fixture for tests of the password, dictionary and key layout calls on
// local files through the C interface: the library in single- or
// multithreaded mode (the test parameter), a local service, a temporary
// directory, and short forms of creation and open.
#pragma once

#include "file_bytes.h"
#include "temp_dir.h"
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "velk.h"

namespace velk::testing {

inline constexpr int kOpenExclusive = 0x01;
inline constexpr int kOpenReadOnly = 0x04;
inline constexpr int kOpenClear = 0x08;

class KeyedCallTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_EQ(VelkLibInit(GetParam()), 1);
    service_ = CreateLocalService();
  }
  void TearDown() override {
    for (int h : opened_) VelkClose(h);
  }
  std::string Path(const std::string& name = "file") const { return dir_.File(name); }

  // A keyed file: 20-byte records, a 10-byte key kept outside the data.
  std::string MakeKeyed(const std::string& name = "file", const char* definition = "10") {
    const std::string path = Path(name);
    EXPECT_EQ(VelkFileCreate(service_, path.c_str(), 1, 20, 10, 0, definition, 0, 0, 0), 1) << name;
    return path;
  }
  std::string MakeIndexed(const std::string& name = "indexed") {
    const std::string path = Path(name);
    EXPECT_EQ(VelkFileCreate(service_, path.c_str(), 2, 20, 0, 0, nullptr, 0, 0, 0), 1) << name;
    return path;
  }

  // The handle, or the negative code of a failed open. Handles are closed
  // at the end of the test unless closed before.
  int Open(const std::string& path, int mode = 0, const char* password = nullptr, int service = 0) {
    int handle = 0;
    const int result = VelkOpen(service == 0 ? service_ : service, &handle, path.c_str(), 0, password,
                                nullptr, mode);
    if (result < 0) return result;
    opened_.push_back(handle);
    return handle;
  }
  void Close(int handle) {
    EXPECT_EQ(VelkClose(handle), 1);
    for (int& h : opened_) {
      if (h == handle) h = 0;
    }
  }

  static std::vector<uint8_t> ReadFileBytes(const std::string& path, uint64_t at, size_t count) {
    return velk::testing::ReadFileBytes(path, at, count);
  }
  static void WriteFileBytes(const std::string& path, uint64_t at, const std::vector<uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(at)), ssize_t(bytes.size()));
    ::close(fd);
  }

  int service_ = 0;
  velk::testing::TempDir dir_;
  std::vector<int> opened_;
};

inline std::string ModeName(const ::testing::TestParamInfo<int>& info) {
  return info.param ? "Multithreaded" : "SingleThreaded";
}

}  // namespace velk::testing
