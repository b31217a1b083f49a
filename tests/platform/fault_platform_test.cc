// The fault-injecting test platform: counting, failing the N-th call of a
// kind, short transfers, and installing it for the whole library.
#include "tests/platform/fault_platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/platform.h"
#include "platform_test_util.h"

namespace velk::testing {
namespace {

using platform::test::TempDir;

// Runs file calls through the platform's free functions with a FaultPlatform installed, so each
// result shows both the injected fault and that the calls reach the installed object. A fault is
// armed just before the call it should hit, and it disarms itself on firing. The second test
// checks that nested scopes put back the previous platform.
TEST(FaultPlatform, FailsTheNthCallOfItsKindOnly) {
  TempDir dir;
  FaultPlatform faults;
  ScopedPlatform use(faults);
  const int fd = platform::CreateFile(dir.File("f").c_str(), 0600, platform::Share::kFull);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(faults.Calls(Fault::kOpen), 1);

  // No write has been counted yet, so this fires when the count reaches 2.
  faults.FailNth(Fault::kWrite, 2, ENOSPC);
  EXPECT_EQ(platform::WriteAt(fd, "ab", 2, 0), 2);
  EXPECT_FALSE(faults.Fired());
  char byte = 0;
  EXPECT_EQ(platform::ReadAt(fd, &byte, 1, 0), 1);  // another kind: not counted for writes
  EXPECT_EQ(platform::WriteAt(fd, "cd", 2, 2), -ENOSPC);
  EXPECT_TRUE(faults.Fired());
  EXPECT_EQ(platform::FileLength(fd), 2) << "a failed write does nothing";
  EXPECT_EQ(platform::WriteAt(fd, "cd", 2, 2), 2) << "a fault fires once";
  // The failed write is counted too.
  EXPECT_EQ(faults.Calls(Fault::kWrite), 3);
  EXPECT_EQ(faults.Calls(Fault::kRead), 1);

  // One read has already been made, so the fault is armed for count 2, the next read.
  faults.ShortNth(Fault::kRead, 1, 3);
  char four[4] = {};
  EXPECT_EQ(platform::ReadAt(fd, four, 4, 0), 3);
  EXPECT_EQ(std::string(four, 3), "abc");

  faults.FailNth(Fault::kLock, 1, EAGAIN);
  EXPECT_EQ(platform::LockRange(fd, 0, 1, platform::LockWait::kFailAtOnce),
            platform::LockOutcome::kBusy);
  faults.FailNth(Fault::kSync, 1, EIO);
  EXPECT_EQ(platform::Sync(fd), -EIO);
  faults.FailNth(Fault::kTruncate, 1, EFBIG);
  EXPECT_EQ(platform::Truncate(fd, 10), -EFBIG);
  faults.FailNth(Fault::kAllocate, 1, ENOSPC);
  EXPECT_EQ(platform::Allocate(fd, 0, 10), -ENOSPC);
  faults.FailNth(Fault::kMap, 1, ENOMEM);
  void* address = nullptr;
  EXPECT_EQ(platform::Map(fd, 0, 4, false, &address), -ENOMEM);

  faults.FailNth(Fault::kClose, 1, EIO);
  EXPECT_EQ(platform::CloseFile(fd), -EIO);
  EXPECT_EQ(platform::FileLength(fd), -EBADF) << "a failed close still releases the descriptor";
}

TEST(FaultPlatform, ScopeRestoresTheProductionPlatform) {
  FaultPlatform faults;
  {
    ScopedPlatform use(faults);
    EXPECT_EQ(&platform::Current(), &faults);
    // The cast selects the wrapping constructor; without it, overload resolution would pick the
    // copy constructor, which is deleted because of the mutex member.
    FaultPlatform inner(static_cast<platform::Platform&>(faults));
    ScopedPlatform nested(inner);
    EXPECT_EQ(&platform::Current(), &inner);
  }
  EXPECT_EQ(&platform::Current(), &platform::Posix());
}

}  // namespace
}  // namespace velk::testing
