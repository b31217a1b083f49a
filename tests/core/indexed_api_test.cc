// Indexed files, file locks and maintenance through the C interface alone:
// files made by VelkFileCreate, handles from VelkOpen, other processes with
// handles of their own. The calls also run through velk-server over TCP and
// TLS, apart from the tests with other processes (they share no session).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/service_fixture.h"
#include "tests/core/local_file_support.h"
#include "velk.h"

namespace {

namespace fs = std::filesystem;
using velk::testing::FileBytes;
using velk::testing::RunInChild;
using velk::testing::Signal;

// The parameter: the library mode | the service kind << 8.
class IndexedApi : public ::testing::TestWithParam<int> {
 protected:
  // The low byte of the parameter is the library mode and the bits above it the service kind, so
  // 0x101 means mode 1 on kind 1. The fixture then gives two names for one file: path_ for the
  // calls, real_ for looking at its bytes directly.
  void SetUp() override {
    ASSERT_EQ(VelkLibInit(GetParam() & 0xFF), 1);
    fixture_ = std::make_unique<velk::testing::ServiceFixture>(velk::testing::ServiceKind(GetParam() >> 8));
    service_ = fixture_->service();
    ASSERT_NE(service_, 0);
    path_ = fixture_->Path("LEDGER");
    real_ = fixture_->RealPath("LEDGER");
  }
  bool Remote() const { return fixture_->remote(); }
  // Type 2 is an indexed file, so no key definition is passed. With maxRecords at 0 the file has
  // no record limit.
  int Create(unsigned recordLength, unsigned maxRecords = 0) {
    return VelkFileCreate(service_, path_.c_str(), 2, recordLength, 0, maxRecords, nullptr, 0, 0, 0);
  }
  // Folds VelkOpen's two results into one number: a negative result is the error code, otherwise
  // the handle comes back.
  int Open(int mode = 0) {
    int handle = 0;
    const int length = VelkOpen(service_, &handle, path_.c_str(), 0, nullptr, nullptr, mode);
    return length < 0 ? length : handle;
  }
  // Starting at -999 makes a call that reports success but stores nothing show up in the caller's
  // comparison.
  int Info(int handle, int which) {
    int value = -999;
    EXPECT_EQ(VelkGetFileInfo(handle, which, &value), 1) << which;
    return value;
  }
  // In a child process: gives up the handle inherited from this process and
  // opens the file again, as another program would. Returns the new handle
  // or the open's code.
  int ReopenInChild(int inherited) {
    // fork gave the child a copy of the parent's handle. Closing it first leaves the new open as
    // the child's own, so its result shows what the parent's hold does to another process.
    VelkClose(inherited);
    return Open();
  }

  std::unique_ptr<velk::testing::ServiceFixture> fixture_;
  std::string path_, real_;  // the calls' path and the file on this machine
  int service_ = 0;
};

TEST_P(IndexedApi, GrowthWritesZeroRecordsAndSurvivesAReopen) {
  ASSERT_EQ(Create(100), 1);
  int h = Open();
  ASSERT_GT(h, 0);
  std::vector<uint8_t> data(100, 0xAB);
  DataRef w{100, data.data()};
  // Index 10 in an empty file makes eleven records of 100 bytes behind the 512-byte header: 512 +
  // 1100 = 1612, the size that item 3 reports below.
  ASSERT_EQ(VelkIndexWrite(h, &w, 10, 0), 1);
  EXPECT_EQ(fs::file_size(real_), 512u + 1100u);
  EXPECT_EQ(FileBytes(real_, 512, 1000), std::vector<uint8_t>(1000, 0));
  EXPECT_EQ(Info(h, 2), 11);
  EXPECT_EQ(Info(h, 3), 1612);
  ASSERT_EQ(VelkClose(h), 1);

  h = Open();
  ASSERT_GT(h, 0);
  EXPECT_EQ(Info(h, 1), 100);
  EXPECT_EQ(Info(h, 2), 11);
  EXPECT_EQ(Info(h, 5), 2);
  DataRef r{};
  // Record numbers count from 1 here, so 11 is the record written at index 10. Reading it moves
  // the position past the last record, hence the -3 below.
  ASSERT_EQ(VelkRecordRead(h, &r, 11, 0, 0), 1);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(r.data), static_cast<uint8_t*>(r.data) + r.length), data);
  EXPECT_EQ(VelkRead(h, &r, 0), -3) << "past the end";
}

TEST_P(IndexedApi, ARecordAddedByAnotherProcessIsRead) {
  if (Remote()) GTEST_SKIP() << "a child process shares no server session";
  ASSERT_EQ(Create(8), 1);
  const int h = Open();
  uint8_t bytes[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  DataRef w{8, bytes}, r{};
  for (int n = 0; n < 3; ++n) ASSERT_EQ(VelkWrite(h, &w, 1), 1);
  EXPECT_EQ(VelkIndexRead(h, &r, 5, 0), -3);
  EXPECT_EQ(RunInChild([&] {
              const int other = ReopenInChild(h);
              // The exit code names the step that failed: 1 for the open, 2 for the write.
              if (other <= 0) return 1;
              uint8_t five[8] = {5, 5, 5, 5, 5, 5, 5, 5};
              DataRef record{8, five};
              return VelkIndexWrite(other, &record, 5, 1) == 1 ? 0 : 2;
            }),
            0);
  // The parent's handle is not reopened: it has to notice by itself that the count went from 3 to
  // 6.
  ASSERT_EQ(VelkIndexRead(h, &r, 5, 0), 1);
  EXPECT_EQ(static_cast<uint8_t*>(r.data)[0], 5);
  EXPECT_EQ(Info(h, 2), 6);
  ASSERT_EQ(VelkIndexRead(h, &r, 4, 0), 1);
  EXPECT_EQ(static_cast<uint8_t*>(r.data)[0], 0) << "the other process wrote a zero record 3..4";
}

TEST_P(IndexedApi, TheRecordLimitWithOptionZeroOnAndOff) {
  ASSERT_EQ(Create(4, 50), 1);
  const int h = Open();
  EXPECT_EQ(Info(h, 4), 50);
  EXPECT_EQ(fs::file_size(real_), 512u + 200u) << "the limit's records exist from the start";
  uint8_t bytes[4] = {7, 7, 7, 7};
  DataRef w{4, bytes};
  // With library option 0 on, a write by index may pass the limit of 50, while a seek to the same
  // index is refused.
  ASSERT_EQ(VelkIndexWrite(h, &w, 60, 1), 1);
  EXPECT_EQ(VelkPositionSeek(h, 60), -3);
  // Library options are the server's own: a session may not change them.
  if (Remote()) {
    EXPECT_EQ(VelkSetLibOption(service_, 0, 0), -62);
    return;
  }
  ASSERT_EQ(VelkSetLibOption(service_, 0, 0), 1);
  // With the option off the limit binds writes too: indexes run from 0 to 49, so 50 is the first
  // one refused.
  EXPECT_EQ(VelkIndexWrite(h, &w, 50, 1), -3);
  EXPECT_EQ(VelkIndexWrite(h, &w, 49, 1), 1);
}

TEST_P(IndexedApi, FileLockAgainstOtherProcesses) {
  if (Remote()) GTEST_SKIP() << "a child process shares no server session";
  ASSERT_EQ(Create(4), 1);
  const int h = Open();
  // The two signals fix the order: the child has the file open before the parent asks for the
  // lock, and keeps it open until the parent has its refusal.
  Signal opened, release;
  const pid_t child = fork();
  if (child == 0) {
    if (ReopenInChild(h) <= 0) _exit(1);
    opened.Send();
    release.Wait();
    _exit(0);
  }
  ASSERT_TRUE(opened.Wait());
  EXPECT_EQ(VelkFileLock(h), -1) << "busy at once while another process has the file open";
  release.Send();
  int status = 0;
  // The release signal alone does not tell when the child's handle is gone; its exit does, so the
  // lock is tried again after this wait.
  ASSERT_EQ(waitpid(child, &status, 0), child);

  ASSERT_EQ(VelkFileLock(h), 1);
  EXPECT_EQ(RunInChild([&] { return ReopenInChild(h) == -1 ? 0 : 1; }), 0) << "exclusive use refuses other opens";
  uint8_t bytes[4] = {3, 3, 3, 3};
  DataRef w{4, bytes};
  ASSERT_EQ(VelkWrite(h, &w, 1), 1);

  ASSERT_EQ(VelkFileUnlock(h), 1);
  EXPECT_EQ(RunInChild([&] {
              const int other = ReopenInChild(h);
              DataRef r{};
              if (other <= 0 || VelkRead(other, &r, 0) != 1) return 1;
              return static_cast<uint8_t*>(r.data)[0] == 3 ? 0 : 2;
            }),
            0)
      << "sharing is back, and the write reached the file";
}

TEST_P(IndexedApi, AnExclusiveOpenIsLockedAlreadyAndUnlocksToSharing) {
  if (Remote()) GTEST_SKIP() << "a child process shares no server session";
  ASSERT_EQ(Create(4), 1);
  const int h = Open(0x01);
  ASSERT_GT(h, 0);
  // Exclusive use shuts out a second open in the same process as well.
  EXPECT_EQ(Open(), -1);
  EXPECT_EQ(VelkFileLock(h), 1);
  EXPECT_EQ(RunInChild([&] { return ReopenInChild(h) == -1 ? 0 : 1; }), 0);
  ASSERT_EQ(VelkFileUnlock(h), 1);
  const int second = Open();
  EXPECT_GT(second, 0) << "this process may share it again";
  EXPECT_EQ(VelkFileLock(h), -1) << "two handles now";
}

TEST_P(IndexedApi, EraseAndPurgeOfOpenFiles) {
  ASSERT_EQ(Create(4, 0), 1);
  const int h = Open();
  uint8_t bytes[4] = {1, 2, 3, 4};
  DataRef w{4, bytes};
  ASSERT_EQ(VelkWrite(h, &w, 1), 1);
  EXPECT_EQ(VelkErase(service_, path_.c_str()), -1);
  // A purge needs exclusive use, so it fails with -83 even though this is the one handle on the
  // file.
  EXPECT_EQ(VelkPurge(h), -83);
  ASSERT_EQ(VelkFileLock(h), 1);
  ASSERT_EQ(VelkPurge(h), 1);
  EXPECT_EQ(Info(h, 2), 0);
  // The purge leaves 256 bytes, less than the 512 where records begin, yet the next write must
  // still put record 0 at offset 512.
  EXPECT_EQ(fs::file_size(real_), 256u);
  ASSERT_EQ(VelkWrite(h, &w, 1), 1) << "the emptied file takes records again from 0";
  EXPECT_EQ(FileBytes(real_, 512, 4), std::vector<uint8_t>({1, 2, 3, 4}));
  ASSERT_EQ(VelkClose(h), 1);
  EXPECT_EQ(VelkErase(service_, path_.c_str()), 1);
  EXPECT_FALSE(fs::exists(real_));
}

TEST_P(IndexedApi, KeyedFilesArePurgedAndReportTheirFacts) {
  ASSERT_EQ(VelkFileCreate(service_, path_.c_str(), 1, 30, 0, 0, "[\"A\":0:1:4],[\"B\":0:5:3]", 0, 4, 0), 1);
  const int h = Open();
  ASSERT_GT(h, 0);
  EXPECT_EQ(Info(h, 1), 30);
  EXPECT_EQ(Info(h, 5), 1);
  EXPECT_EQ(Info(h, 8), 4);
  EXPECT_EQ(Info(h, 10), 1);
  EXPECT_EQ(Info(h, 2), 0);
  EXPECT_NE(Info(h, 12), 0) << "a creation stamp";
  const std::vector<uint8_t> header = FileBytes(real_, 0, 512);
  EXPECT_EQ(VelkPurge(h), -83);
  ASSERT_EQ(VelkFileLock(h), 1);
  ASSERT_EQ(VelkPurge(h), 1);
  ASSERT_EQ(VelkFileUnlock(h), 1);
  ASSERT_EQ(VelkClose(h), 1);
  const std::vector<uint8_t> after = FileBytes(real_, 0, 512);
  // The comparison covers the 128 bytes from 104 to 231 and says nothing about the rest of the
  // header.
  EXPECT_EQ(std::vector<uint8_t>(after.begin() + 104, after.begin() + 232),
            std::vector<uint8_t>(header.begin() + 104, header.begin() + 232))
      << "the key descriptors are kept";
  EXPECT_GT(Open(), 0);
}

// Gives two parameters for each service kind. The shift binds tighter than the or, so kind 1
// yields 0x100 and 0x101, which SetUp takes apart again.
std::vector<int> ModesAndKinds() {
  std::vector<int> params;
  for (velk::testing::ServiceKind kind : velk::testing::kAllServiceKinds) {
    for (int mode : {0, 1}) params.push_back(mode | int(kind) << 8);
  }
  return params;
}

// Test names must be unique within a suite, so kinds other than local add their name to the mode.
INSTANTIATE_TEST_SUITE_P(Modes, IndexedApi, ::testing::ValuesIn(ModesAndKinds()),
                         [](const ::testing::TestParamInfo<int>& info) {
                           const auto kind = velk::testing::ServiceKind(info.param >> 8);
                           return std::string((info.param & 0xFF) ? "Multithreaded" : "SingleThreaded") +
                                  (kind == velk::testing::ServiceKind::kLocal ? "" : velk::testing::KindName(kind));
                         });

}  // namespace
