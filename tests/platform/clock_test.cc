// The UTC clock, sleeping, and file times.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "platform_test_util.h"

namespace velk::platform {
namespace {

using test::TempDir;

// Checks the clock and file-time calls against each other and against the system's own calls.
// ToSeconds turns a broken-down UTC time back into a count of seconds, so that the clock test can
// place UtcNow between two readings of SecondsSinceEpoch. The file-time tests share a fixture that
// creates a file for each test, notes the seconds just before and after, and holds the descriptor
// open until teardown. They set and read times through the descriptor and through the path, and
// expect both routes to agree.
uint64_t ToSeconds(const UtcTime& t) {
  struct tm parts = {};
  parts.tm_year = t.year - 1900;
  parts.tm_mon = t.month - 1;
  parts.tm_mday = t.day;
  parts.tm_hour = t.hour;
  parts.tm_min = t.minute;
  parts.tm_sec = t.second;
  return static_cast<uint64_t>(::timegm(&parts));
}

TEST(ClockTest, UtcNowAgreesWithTheSecondsCount) {
  const uint64_t before = SecondsSinceEpoch();
  const UtcTime now = UtcNow();
  const uint64_t after = SecondsSinceEpoch();
  EXPECT_GE(now.year, 2024);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_GE(now.day, 1);
  EXPECT_LE(now.day, 31);
  EXPECT_LE(now.hour, 23);
  EXPECT_LE(now.minute, 59);
  // 60 leaves room for a leap second.
  EXPECT_LE(now.second, 60);
  EXPECT_GE(now.millisecond, 0);
  EXPECT_LE(now.millisecond, 999);
  // The broken-down time is UTC (no time zone applied) and of the same clock.
  EXPECT_GE(ToSeconds(now), before);
  // ToSeconds leaves out the milliseconds, so a time taken late in a second still equals a count
  // taken within that second.
  EXPECT_LE(ToSeconds(now), after);
}

TEST(ClockTest, SleepLastsAtLeastTheTimeAsked) {
  // The monotonic clock is used because a step of the wall clock during the sleep would falsify
  // the measured time.
  struct timespec start, end;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  SleepMilliseconds(30);
  ::clock_gettime(CLOCK_MONOTONIC, &end);
  // The nanosecond part may be negative when the sleep crosses a second: from 1 s 990000000 ns to
  // 2 s 20000000 ns it is 1000000000 - 970000000 = 30000000.
  const int64_t elapsedNs =
      (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
  EXPECT_GE(elapsedNs, 30 * 1000000LL);
  SleepMilliseconds(0);
}

class FileTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("timed");
    // Read before the file exists, and createdBefore_ after it does, so the two bracket the
    // creation time.
    createdAfter_ = SecondsSinceEpoch();
    fd_ = CreateFile(path_.c_str(), 0600, Share::kFull);
    ASSERT_GE(fd_, 0);
    createdBefore_ = SecondsSinceEpoch();
  }
  void TearDown() override { CloseFile(fd_); }

  TempDir dir_;
  std::string path_;
  int fd_ = -1;
  uint64_t createdAfter_ = 0, createdBefore_ = 0;
};

// Each settable time round-trips through the descriptor and the path forms,
// including values beyond 32 bits, and setting one leaves the other alone.
TEST_F(FileTimeTest, SetTimesReadBackAndLeaveTheOtherTime) {
  const struct {
    FileTimeKind set, other;
  } kinds[] = {{FileTimeKind::kLastWrite, FileTimeKind::kLastAccess},
               {FileTimeKind::kLastAccess, FileTimeKind::kLastWrite}};
  const uint64_t values[] = {0, 1000000000, 1700000000, 5000000000};
  for (const auto& k : kinds) {
    for (const uint64_t value : values) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(k.set) << " " << value);
      uint64_t otherBefore = 0, read = 0, otherAfter = 0;
      // Read anew in each round, because the rounds for the second kind start from times that the
      // first ones changed.
      ASSERT_EQ(GetFileTime(fd_, k.other, &otherBefore), 0);
      ASSERT_EQ(SetFileTime(fd_, k.set, value), 0);
      EXPECT_EQ(GetFileTime(fd_, k.set, &read), 0);
      EXPECT_EQ(read, value);
      EXPECT_EQ(GetPathTime(path_.c_str(), k.set, &read), 0);
      EXPECT_EQ(read, value);
      EXPECT_EQ(GetFileTime(fd_, k.other, &otherAfter), 0);
      EXPECT_EQ(otherAfter, otherBefore);

      // Adding 7 makes the value differ from the one just set through the descriptor, so a path
      // call that did nothing would be noticed.
      ASSERT_EQ(SetPathTime(path_.c_str(), k.set, value + 7), 0);
      EXPECT_EQ(GetFileTime(fd_, k.set, &read), 0);
      EXPECT_EQ(read, value + 7);
      EXPECT_EQ(GetPathTime(path_.c_str(), k.other, &otherAfter), 0);
      EXPECT_EQ(otherAfter, otherBefore);
    }
  }
}

// Reading a time and setting it back changes nothing; a read-only descriptor
// is enough for both.
TEST_F(FileTimeTest, ReadThenSetLeavesTheTimeUnchanged) {
  ASSERT_EQ(WriteAt(fd_, "x", 1, 0), 1);
  const int readOnly = OpenFile(path_.c_str(), Access::kReadOnly, Share::kFull);
  ASSERT_GE(readOnly, 0);
  uint64_t written = 0, again = 0;
  ASSERT_EQ(GetFileTime(readOnly, FileTimeKind::kLastWrite, &written), 0);
  EXPECT_GE(written + 1, createdAfter_);  // file times may come from a coarser clock
  ASSERT_EQ(SetFileTime(readOnly, FileTimeKind::kLastWrite, written), 0);
  ASSERT_EQ(GetFileTime(readOnly, FileTimeKind::kLastWrite, &again), 0);
  EXPECT_EQ(again, written);
  EXPECT_EQ(CloseFile(readOnly), 0);
}

TEST_F(FileTimeTest, CreationTimeIsReadWhereReportedAndNeverSet) {
  uint64_t created = 0;
  const int result = GetFileTime(fd_, FileTimeKind::kCreation, &created);
  ASSERT_TRUE(result == 0 || result == -ENOTSUP) << result;
  uint64_t byPath = 0;
  // The path form must give the same result as the descriptor form, -ENOTSUP included.
  EXPECT_EQ(GetPathTime(path_.c_str(), FileTimeKind::kCreation, &byPath), result);
  if (result == 0) {
    EXPECT_GE(created + 1, createdAfter_);  // file times may come from a coarser clock
    EXPECT_LE(created, createdBefore_);
    EXPECT_EQ(byPath, created);
  }
  EXPECT_EQ(SetFileTime(fd_, FileTimeKind::kCreation, 1000), -ENOTSUP);
  EXPECT_EQ(SetPathTime(path_.c_str(), FileTimeKind::kCreation, 1000), -ENOTSUP);
}

TEST_F(FileTimeTest, FailuresAreNegativeErrnoValues) {
  // 42 is a marker: the failing reads below must leave the caller's variable untouched.
  uint64_t seconds = 42;
  const std::string missing = dir_.File("missing");
  EXPECT_EQ(GetPathTime(missing.c_str(), FileTimeKind::kLastWrite, &seconds), -ENOENT);
  EXPECT_EQ(SetPathTime(missing.c_str(), FileTimeKind::kLastWrite, 1), -ENOENT);
  EXPECT_EQ(GetFileTime(-1, FileTimeKind::kLastAccess, &seconds), -EBADF);
  EXPECT_EQ(SetFileTime(-1, FileTimeKind::kLastAccess, 1), -EBADF);
  EXPECT_EQ(seconds, 42u);
  // 2^63 is one more than a signed 64-bit count of seconds can hold.
  EXPECT_EQ(SetFileTime(fd_, FileTimeKind::kLastWrite, 1ULL << 63), -EINVAL);

  // A time before 1970 has no unsigned count of seconds.
  const struct timespec early[2] = {{-86400, 0}, {-86400, 0}};
  // futimens takes the access time first, then the write time; both become one day before 1970, so
  // either kind must overflow.
  ASSERT_EQ(::futimens(fd_, early), 0);
  EXPECT_EQ(GetFileTime(fd_, FileTimeKind::kLastWrite, &seconds), -EOVERFLOW);
  EXPECT_EQ(GetPathTime(path_.c_str(), FileTimeKind::kLastAccess, &seconds), -EOVERFLOW);
  EXPECT_EQ(seconds, 42u);
}

}  // namespace
}  // namespace velk::platform
