// Byte-range locks between descriptors of one process and between processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform_test_util.h"

namespace velk::platform {
namespace {

using test::RunInChild;
using test::StartChild;
using test::TempDir;

constexpr uint64_t kHigh = 1ULL << 63;  // start of the store's 64-bit forms
constexpr uint64_t kHighEnd = kHigh + (1ULL << 61);
constexpr uint64_t kLowEnd = 1ULL << 62;
constexpr uint64_t kLockBase = 0x80000000ULL;

// The outcome as a small exit status for a child process.
int Code(LockOutcome outcome) {
  switch (outcome) {
    case LockOutcome::kLocked: return 0;
    case LockOutcome::kBusy: return 1;
    case LockOutcome::kFailed: break;
  }
  return 2;
}

class LocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("locked");
    const int fd = CreateFile(path_.c_str(), 0600, Share::kFull);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(CloseFile(fd), 0);
    struct stat st;
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    inode_ = st.st_ino;
  }

  int Open(Access access = Access::kReadWrite) {
    const int fd = OpenFile(path_.c_str(), access, Share::kFull);
    EXPECT_GE(fd, 0);
    return fd;
  }

  // Tries a lock from a new process with its own descriptor and returns the
  // outcome's Code.
  int TryInChild(uint64_t offset, uint64_t length, Access access = Access::kReadWrite) {
    return RunInChild([&] {
      const int fd = OpenFile(path_.c_str(), access, Share::kFull);
      if (fd < 0) return 3;
      return Code(LockRange(fd, offset, length, LockWait::kFailAtOnce));
    });
  }

  // Waits until the kernel shows a blocked request on the file, failing if
  // `acquiredSignal` becomes readable first (the wait did not wait) or no
  // waiter shows within 10 seconds.
  void AwaitBlockedWaiter(int acquiredSignal) {
    for (int waited = 0; waited < 10000; ++waited) {
      struct pollfd p = {acquiredSignal, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 0), 0) << "the waiting lock was granted while the range was held";
      if (test::HasLockWaiter(inode_)) return;
      SleepMilliseconds(1);
    }
    FAIL() << "no blocked lock request appeared in /proc/locks";
  }

  TempDir dir_;
  std::string path_;
  uint64_t inode_ = 0;
};

struct OverlapCase {
  uint64_t heldOffset, heldLength;
  uint64_t askedOffset, askedLength;
  bool busy;
};

void PrintTo(const OverlapCase& c, std::ostream* out) {
  *out << std::hex << "held " << c.heldOffset << "+" << c.heldLength << ", asked " << c.askedOffset
       << "+" << c.askedLength << (c.busy ? ", busy" : ", free");
}

class LockOverlapTest : public LocksTest, public ::testing::WithParamInterface<OverlapCase> {};

// A lock held through one descriptor refuses an overlapping lock through a
// second descriptor of this process and through a descriptor of another
// process alike, and refuses nothing else.
TEST_P(LockOverlapTest, ConflictsExactlyOnOverlap) {
  const OverlapCase& c = GetParam();
  const int holder = Open();
  const int other = Open();
  ASSERT_EQ(LockRange(holder, c.heldOffset, c.heldLength, LockWait::kFailAtOnce),
            LockOutcome::kLocked);
  // The holder's own descriptor never conflicts with itself.
  EXPECT_EQ(LockRange(holder, c.askedOffset, c.askedLength, LockWait::kFailAtOnce),
            LockOutcome::kLocked);
  ASSERT_EQ(UnlockRange(holder, c.askedOffset, c.askedLength), LockOutcome::kLocked);
  ASSERT_EQ(LockRange(holder, c.heldOffset, c.heldLength, LockWait::kFailAtOnce),
            LockOutcome::kLocked);

  const LockOutcome expected = c.busy ? LockOutcome::kBusy : LockOutcome::kLocked;
  EXPECT_EQ(TryInChild(c.askedOffset, c.askedLength), Code(expected));
  EXPECT_EQ(LockRange(other, c.askedOffset, c.askedLength, LockWait::kFailAtOnce), expected);
  EXPECT_EQ(CloseFile(other), 0);
  EXPECT_EQ(CloseFile(holder), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LockOverlapTest,
    ::testing::Values(
        // The keyed header lock byte, the indexed header range and record locks.
        OverlapCase{kLockBase | 0x100, 1, kLockBase | 0x100, 1, true},
        OverlapCase{kLockBase | 10, 246, kLockBase | 255, 1, true},
        OverlapCase{kLockBase | 10, 246, kLockBase | 256, 1, false},
        OverlapCase{kLockBase | 10, 246, kLockBase | 9, 1, false},
        OverlapCase{kLockBase | 10, 246, kLockBase | 5, 6, true},
        OverlapCase{kLockBase | 0x1234, 1, kLockBase | 0x1235, 1, false},
        // Record address -1 locks byte 0 of the file.
        OverlapCase{0, 1, 0, 1, true}, OverlapCase{0, 1, 1, 1, false},
        // The 64-bit forms: high word lockBase (and above), low word an address.
        OverlapCase{kHigh | 0x10, 1, kHigh | 0x10, 1, true},
        OverlapCase{kHigh | 0x10, 1, kHigh | 0x11, 1, false},
        OverlapCase{(kHigh | (7ULL << 32)) + 0xFFFFFFFF, 2, (kHigh | (8ULL << 32)), 1, true},
        OverlapCase{kHighEnd - 1, 1, kHighEnd - 1, 1, true},
        // The two ranges never meet: the low range's last byte, and the
        // 32-bit lock offsets, are not the mapped 64-bit ones.
        OverlapCase{kLowEnd - 1, 1, kHigh, 1, false},
        OverlapCase{kLockBase | 0x10, 1, kHigh | 0x10, 1, false},
        OverlapCase{0x10, 1, kHigh | 0x10, 1, false},
        OverlapCase{0, kLowEnd, kHigh, 1ULL << 61, false}),
    [](const ::testing::TestParamInfo<OverlapCase>& info) {
      return "Case" + std::to_string(info.index);
    });

TEST_F(LocksTest, RangesOutsideTheMappedRangesFail) {
  const int fd = Open();
  const struct {
    uint64_t offset, length;
  } cases[] = {
      {0, 0},  // zero length would mean "to the end"
      {kLockBase, 0},
      {kLowEnd, 1},      // between the ranges
      {kLowEnd - 1, 2},  // runs out of the low range
      {kHigh - 1, 1},
      {kHighEnd, 1},  // beyond the high range
      {kHighEnd - 1, 2},
      {kHigh, (1ULL << 61) + 1},
      {~0ULL, 1},
      {1, ~0ULL},  // length that wraps around
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.offset << " " << c.length);
    EXPECT_EQ(LockRange(fd, c.offset, c.length, LockWait::kFailAtOnce), LockOutcome::kFailed);
    EXPECT_EQ(LockRange(fd, c.offset, c.length, LockWait::kWait), LockOutcome::kFailed);
    EXPECT_EQ(UnlockRange(fd, c.offset, c.length), LockOutcome::kFailed);
  }
  EXPECT_EQ(LockRange(-1, kLockBase, 1, LockWait::kFailAtOnce), LockOutcome::kFailed);
  EXPECT_EQ(UnlockRange(-1, kLockBase, 1), LockOutcome::kFailed);
  EXPECT_EQ(CloseFile(fd), 0);
}

TEST_F(LocksTest, UnlockReleasesForOthersAndUnlockedBytesAreFine) {
  const int holder = Open();
  EXPECT_EQ(UnlockRange(holder, kLockBase | 0x100, 1), LockOutcome::kLocked);
  ASSERT_EQ(LockRange(holder, kLockBase | 10, 246, LockWait::kFailAtOnce), LockOutcome::kLocked);
  EXPECT_EQ(TryInChild(kLockBase | 10, 246), Code(LockOutcome::kBusy));
  // Unlocking part keeps the rest.
  ASSERT_EQ(UnlockRange(holder, kLockBase | 10, 100), LockOutcome::kLocked);
  EXPECT_EQ(TryInChild(kLockBase | 10, 100), Code(LockOutcome::kLocked));
  EXPECT_EQ(TryInChild(kLockBase | 110, 1), Code(LockOutcome::kBusy));
  ASSERT_EQ(UnlockRange(holder, kLockBase | 10, 246), LockOutcome::kLocked);
  EXPECT_EQ(TryInChild(kLockBase | 10, 246), Code(LockOutcome::kLocked));
  EXPECT_EQ(CloseFile(holder), 0);
}

// The trap of process-owned locks: closing any descriptor of the file would
// drop every lock of the process. Here the holder's locks survive the close
// of other descriptors, and go only with the holder's own close.
TEST_F(LocksTest, ClosingAnotherDescriptorKeepsTheLock) {
  const int holder = Open();
  ASSERT_EQ(LockRange(holder, kLockBase | 0x100, 1, LockWait::kFailAtOnce), LockOutcome::kLocked);
  ASSERT_EQ(LockRange(holder, kHigh | 0x40, 1, LockWait::kFailAtOnce), LockOutcome::kLocked);
  const int sibling = Open();
  ASSERT_EQ(LockRange(sibling, kLockBase | 0x200, 1, LockWait::kFailAtOnce), LockOutcome::kLocked);
  EXPECT_EQ(CloseFile(sibling), 0);
  const int readOnly = Open(Access::kReadOnly);
  EXPECT_EQ(CloseFile(readOnly), 0);

  EXPECT_EQ(TryInChild(kLockBase | 0x100, 1), Code(LockOutcome::kBusy));
  EXPECT_EQ(TryInChild(kHigh | 0x40, 1), Code(LockOutcome::kBusy));
  EXPECT_EQ(TryInChild(kLockBase | 0x200, 1), Code(LockOutcome::kLocked));  // the sibling's went
  const int third = Open();
  EXPECT_EQ(LockRange(third, kLockBase | 0x100, 1, LockWait::kFailAtOnce), LockOutcome::kBusy);

  EXPECT_EQ(CloseFile(holder), 0);
  EXPECT_EQ(LockRange(third, kLockBase | 0x100, 1, LockWait::kFailAtOnce), LockOutcome::kLocked);
  EXPECT_EQ(TryInChild(kHigh | 0x40, 1), Code(LockOutcome::kLocked));
  EXPECT_EQ(CloseFile(third), 0);
}

// A process ending without unlocking releases its locks.
TEST_F(LocksTest, LocksOfAnEndedProcessAreReleased) {
  ASSERT_EQ(RunInChild([&] {
              const int fd = OpenFile(path_.c_str(), Access::kReadWrite, Share::kFull);
              return fd < 0 ? 3 : Code(LockRange(fd, kLockBase | 0x100, 1, LockWait::kFailAtOnce));
            }),
            0);
  const int fd = Open();
  EXPECT_EQ(LockRange(fd, kLockBase | 0x100, 1, LockWait::kFailAtOnce), LockOutcome::kLocked);
  EXPECT_EQ(CloseFile(fd), 0);
}

TEST_F(LocksTest, WaitingLockWaitsForAnotherProcess) {
  const int holder = Open();
  ASSERT_EQ(LockRange(holder, kLockBase | 0x100, 1, LockWait::kFailAtOnce), LockOutcome::kLocked);
  int acquired[2];
  ASSERT_EQ(::pipe(acquired), 0);
  const test::Child child = StartChild([&] {
    ::close(acquired[0]);
    const int fd = OpenFile(path_.c_str(), Access::kReadWrite, Share::kFull);
    if (fd < 0) return 3;
    if (LockRange(fd, kLockBase | 0x100, 1, LockWait::kFailAtOnce) != LockOutcome::kBusy) return 4;
    const LockOutcome outcome = LockRange(fd, kLockBase | 0x100, 1, LockWait::kWait);
    const char signal = 'L';
    if (::write(acquired[1], &signal, 1) != 1) return 5;
    // The holder must have let go before this process got the lock.
    char marker = 0;
    if (ReadAt(fd, &marker, 1, 0) != 1 || marker != 'R') return 6;
    return Code(outcome);
  });
  ::close(acquired[1]);
  AwaitBlockedWaiter(acquired[0]);
  ASSERT_EQ(WriteAt(holder, "R", 1, 0), 1);
  ASSERT_EQ(UnlockRange(holder, kLockBase | 0x100, 1), LockOutcome::kLocked);
  char signal = 0;
  EXPECT_EQ(::read(acquired[0], &signal, 1), 1);
  EXPECT_EQ(child.Wait(), 0);
  ::close(acquired[0]);
  EXPECT_EQ(CloseFile(holder), 0);
}

// Two descriptors of one process contend as two processes do; the waiting
// thread is released by the other descriptor's close.
TEST_F(LocksTest, WaitingLockWaitsForAnotherDescriptorOfThisProcess) {
  const int holder = Open();
  const int waiter = Open();
  ASSERT_EQ(LockRange(holder, kHigh | 0x77, 1, LockWait::kFailAtOnce), LockOutcome::kLocked);
  ASSERT_EQ(LockRange(waiter, kHigh | 0x77, 1, LockWait::kFailAtOnce), LockOutcome::kBusy);
  int acquired[2];
  ASSERT_EQ(::pipe(acquired), 0);
  LockOutcome outcome = LockOutcome::kFailed;
  std::thread thread([&] {
    outcome = LockRange(waiter, kHigh | 0x77, 1, LockWait::kWait);
    const char signal = 'L';
    (void)!::write(acquired[1], &signal, 1);
  });
  AwaitBlockedWaiter(acquired[0]);
  EXPECT_EQ(CloseFile(holder), 0);
  thread.join();
  EXPECT_EQ(outcome, LockOutcome::kLocked);
  EXPECT_EQ(TryInChild(kHigh | 0x77, 1), Code(LockOutcome::kBusy));
  ::close(acquired[0]);
  ::close(acquired[1]);
  EXPECT_EQ(CloseFile(waiter), 0);
}

// A read-only descriptor takes a read lock: it conflicts with the write
// locks of writable descriptors both ways, but not with another read-only
// descriptor's lock. A write-only descriptor takes write locks.
TEST_F(LocksTest, ReadOnlyAndWriteOnlyDescriptorsLock) {
  const uint64_t at = kLockBase | 0x300;
  const int readOnly = Open(Access::kReadOnly);
  ASSERT_EQ(LockRange(readOnly, at, 1, LockWait::kFailAtOnce), LockOutcome::kLocked);
  EXPECT_EQ(TryInChild(at, 1, Access::kReadWrite), Code(LockOutcome::kBusy));
  EXPECT_EQ(TryInChild(at, 1, Access::kWriteOnly), Code(LockOutcome::kBusy));
  EXPECT_EQ(TryInChild(at, 1, Access::kReadOnly), Code(LockOutcome::kLocked));
  EXPECT_EQ(UnlockRange(readOnly, at, 1), LockOutcome::kLocked);

  const int writeOnly = Open(Access::kWriteOnly);
  ASSERT_EQ(LockRange(writeOnly, at, 1, LockWait::kFailAtOnce), LockOutcome::kLocked);
  EXPECT_EQ(LockRange(readOnly, at, 1, LockWait::kFailAtOnce), LockOutcome::kBusy);
  EXPECT_EQ(TryInChild(at, 1, Access::kReadOnly), Code(LockOutcome::kBusy));
  EXPECT_EQ(TryInChild(at, 1, Access::kReadWrite), Code(LockOutcome::kBusy));
  EXPECT_EQ(CloseFile(writeOnly), 0);
  EXPECT_EQ(CloseFile(readOnly), 0);
}

// Locks lie far beyond the data and take no space: locking at the top of
// both ranges leaves the file's length alone, and data I/O is not blocked by
// another descriptor's lock on the same bytes (locks are advisory).
TEST_F(LocksTest, LocksNeitherGrowTheFileNorBlockItsData) {
  const int holder = Open();
  const int other = Open();
  ASSERT_EQ(WriteAt(holder, "data", 4, 0), 4);
  ASSERT_EQ(LockRange(holder, 0, 4, LockWait::kFailAtOnce), LockOutcome::kLocked);
  ASSERT_EQ(LockRange(holder, kLowEnd - 1, 1, LockWait::kFailAtOnce), LockOutcome::kLocked);
  ASSERT_EQ(LockRange(holder, kHighEnd - 1, 1, LockWait::kFailAtOnce), LockOutcome::kLocked);
  EXPECT_EQ(FileLength(holder), 4);
  char buffer[4];
  EXPECT_EQ(ReadAt(other, buffer, 4, 0), 4);
  EXPECT_EQ(WriteAt(other, "DATA", 4, 0), 4);
  EXPECT_EQ(CloseFile(other), 0);
  EXPECT_EQ(CloseFile(holder), 0);
}

}  // namespace
}  // namespace velk::platform
