// A fixture for tests of the password, dictionary and key layout calls
// through the C interface: the library in single- or multithreaded mode and
// a service of one kind (the test parameter, mode | kind << 8; local unless
// a suite asks for more), a temporary directory, and short forms of creation
// and open. Paths the calls take come from Path(); the bytes helpers accept
// them and reach the file on this machine.
#pragma once

#include "file_bytes.h"
#include "temp_dir.h"
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/service_fixture.h"
#include "test_support.h"
#include "velk.h"

namespace velk::testing {

inline constexpr int kOpenExclusive = 0x01;
inline constexpr int kOpenReadOnly = 0x04;
inline constexpr int kOpenClear = 0x08;

class KeyedCallTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_EQ(VelkLibInit(Mode()), 1);
    fixture_ = std::make_unique<ServiceFixture>(Kind());
    service_ = fixture_->service();
    ASSERT_NE(service_, 0);
  }
  int Mode() const { return GetParam() & 0xFF; }
  ServiceKind Kind() const { return ServiceKind(GetParam() >> 8); }
  bool Remote() const { return Kind() != ServiceKind::kLocal; }
  // A further service of the same kind (on the same server when remote).
  int OtherService() const {
    int service = 0;
    if (!Remote()) return CreateLocalService();
#ifdef VELK_SERVER_PATH
    service = fixture_->Connect();
#endif
    EXPECT_NE(service, 0);
    return service;
  }
  void TearDown() override {
    for (int h : opened_) VelkClose(h);
  }
  std::string Path(const std::string& name = "file") const { return fixture_->Path(name); }
  // The file on this machine that the call path `path` names.
  std::string Real(const std::string& path) const {
    return Remote() && !path.empty() && path[0] != '/' ? fixture_->RealPath(path) : path;
  }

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

  std::vector<uint8_t> ReadFileBytes(const std::string& path, uint64_t at, size_t count) const {
    return velk::testing::ReadFileBytes(Real(path), at, count);
  }
  void WriteFileBytes(const std::string& path, uint64_t at, const std::vector<uint8_t>& bytes) const {
    const int fd = ::open(Real(path).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(at)), ssize_t(bytes.size()));
    ::close(fd);
  }

  std::unique_ptr<ServiceFixture> fixture_;
  int service_ = 0;
  velk::testing::TempDir dir_;
  std::vector<int> opened_;
};

inline std::string ModeName(const ::testing::TestParamInfo<int>& info) {
  const ServiceKind kind = ServiceKind(info.param >> 8);
  return std::string((info.param & 0xFF) ? "Multithreaded" : "SingleThreaded") +
         (kind == ServiceKind::kLocal ? "" : KindName(kind));
}

// Both library modes under every service kind this build can run.
inline std::vector<int> ModesAndKinds() {
  std::vector<int> params;
  for (ServiceKind kind : kAllServiceKinds) {
    for (int mode : {0, 1}) params.push_back(mode | int(kind) << 8);
  }
  return params;
}

}  // namespace velk::testing
