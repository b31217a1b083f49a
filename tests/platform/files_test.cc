// Opening, share modes, positioned I/O beyond 4 GiB, status and removal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform_test_util.h"

namespace velk::platform {
namespace {

using test::RunInChild;
using test::TempDir;

// Drives the platform layer's file calls on real files and checks both the returned values and the
// state the kernel then reports. Most tests start from a closed file made by MakeFile, open their
// own descriptors on it and close them before the end, since an open descriptor also holds its
// share mode. Failures are expected as negative errno values, so one int carries either a result
// or an error. Where another process matters, a lambda runs through RunInChild and its outcome
// comes back as a small non-negative number. The share-mode rules are checked from a table of
// parameters on the same fixture.
constexpr uint64_t kGiB = 1ULL << 30;

// Google Test constructs a new fixture for each test, so dir_ starts anew and a name such as
// "alias" can recur in different tests.
class FilesTest : public ::testing::Test {
 protected:
  // Creates `name` with `bytes` and returns its path.
  std::string MakeFile(const std::string& name, const std::string& bytes = "") {
    // A name can be used once per test: CreateFile refuses an existing path, so a second call with
    // the same name fails the expectations below.
    const std::string path = dir_.File(name);
    const int fd = CreateFile(path.c_str(), 0600, Share::kFull);
    // EXPECT rather than ASSERT, because the ASSERT macros return void and cannot be used in a
    // function that returns a string.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(WriteAt(fd, bytes.data(), bytes.size(), 0), static_cast<int64_t>(bytes.size()));
    // Closing here matters: a descriptor left open would still hold its kFull share mode and make
    // a later kNone open fail with -EBUSY.
    EXPECT_EQ(CloseFile(fd), 0);
    return path;
  }

  TempDir dir_;
};

// ---- Opening ---------------------------------------------------------------

TEST_F(FilesTest, CreateAppliesModeAndRefusesExistingPath) {
  // The umask can be read only by replacing it, so it is set to 0 and put back at once. It belongs
  // to the whole process, and files created in between would get the wrong mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const std::string path = dir_.File("new");
  const int fd = CreateFile(path.c_str(), 0640, Share::kFull);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  // The creation mask still applies to the requested mode: with a umask of 077, 0640 becomes 0600;
  // with 022 it stays 0640. The 07777 mask strips the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0640u & ~mask);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ((::fcntl(fd, F_GETFL) & O_ACCMODE), O_RDWR);
  EXPECT_EQ(CloseFile(fd), 0);

  EXPECT_EQ(CreateFile(path.c_str(), 0600, Share::kFull), -EEXIST);
  // A dangling symbolic link is not followed into a creation elsewhere.
  const std::string link = dir_.File("link");
  ASSERT_EQ(::symlink(dir_.File("target").c_str(), link.c_str()), 0);
  EXPECT_EQ(CreateFile(link.c_str(), 0600, Share::kFull), -EEXIST);
  // access follows links, but here it asks about the target's own path: a non-zero result shows
  // that the refused creation left nothing there.
  EXPECT_NE(::access(dir_.File("target").c_str(), F_OK), 0);
}

TEST_F(FilesTest, OpenGivesAccessModeAndCloseOnExec) {
  const std::string path = MakeFile("f", "abc");
  const struct {
    Access access;
    int flags;
  } cases[] = {
      {Access::kReadWrite, O_RDWR}, {Access::kReadOnly, O_RDONLY}, {Access::kWriteOnly, O_WRONLY}};
  for (const auto& c : cases) {
    const int fd = OpenFile(path.c_str(), c.access, Share::kFull);
    ASSERT_GE(fd, 0);
    // The access mode is a value inside the flags, not a set of bits. O_RDONLY is 0 on Linux, so
    // it can only be recognised by masking with O_ACCMODE and comparing for equality.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, c.flags);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(CloseFile(fd), 0);
  }
  EXPECT_EQ(OpenFile(dir_.File("missing").c_str(), Access::kReadOnly, Share::kFull), -ENOENT);
  // A directory is refused for writing only; StatusTellsTheKindsApart opens the same kind of path
  // with kReadOnly and expects success.
  EXPECT_EQ(OpenFile(dir_.path().c_str(), Access::kReadWrite, Share::kFull), -EISDIR);
  EXPECT_EQ(CloseFile(-1), -EBADF);
}

// ---- Share modes -------------------------------------------------------------

struct ShareCase {
  // The first pair describes the descriptor that is held open, the second pair the open attempted
  // meanwhile.
  Access firstAccess;
  Share first;
  Access secondAccess;
  Share second;
  // True in exactly the rows where first or second is kNone.
  bool refused;
};

// Google Test finds this by argument-dependent lookup, so it must stay in the namespace of
// ShareCase; otherwise failures would show the parameter as raw bytes.
void PrintTo(const ShareCase& c, std::ostream* out) {
  *out << "access " << static_cast<int>(c.firstAccess)
       << (c.first == Share::kNone ? " unshared" : " shared") << ", then access "
       << static_cast<int>(c.secondAccess) << (c.second == Share::kNone ? " unshared" : " shared")
       << (c.refused ? ": refused" : ": allowed");
}

class ShareModeTest : public FilesTest, public ::testing::WithParamInterface<ShareCase> {};

// The second open, made through another descriptor of this process and from
// another process, is refused exactly when either side asks for no sharing,
// whatever the access modes.
TEST_P(ShareModeTest, SecondOpenIsRefusedExactlyWhenEitherSideDoesNotShare) {
  const ShareCase& c = GetParam();
  const std::string path = MakeFile("shared", "data");
  const int first = OpenFile(path.c_str(), c.firstAccess, c.first);
  ASSERT_GE(first, 0);
  const int expected = c.refused ? -EBUSY : 0;

  // Counted after the first open, so an equal count after a refusal means that the refused call
  // closed whatever it had opened.
  const int descriptorsBefore = test::CountOpenDescriptors();
  const int second = OpenFile(path.c_str(), c.secondAccess, c.second);
  if (c.refused) {
    EXPECT_EQ(second, -EBUSY);
    EXPECT_EQ(test::CountOpenDescriptors(), descriptorsBefore);  // nothing left open
  } else {
    EXPECT_GE(second, 0);
    EXPECT_EQ(CloseFile(second), 0);
  }

  // An exit status cannot carry a negative number, so the child returns the errno as a positive
  // value and the expectation is negated to match: -EBUSY becomes EBUSY, and 0 stays 0.
  EXPECT_EQ(RunInChild([&] {
              const int fd = OpenFile(path.c_str(), c.secondAccess, c.second);
              if (fd >= 0) CloseFile(fd);
              return fd >= 0 ? 0 : -fd;
            }),
            -expected);

  // Closing the first descriptor ends its share lock.
  EXPECT_EQ(CloseFile(first), 0);
  // This succeeds in the refused rows as well, even with kNone, so it also shows that neither the
  // second open nor the child's left a lock behind.
  const int again = OpenFile(path.c_str(), c.secondAccess, c.second);
  EXPECT_GE(again, 0);
  EXPECT_EQ(CloseFile(again), 0);
}

// The rows with kReadWrite on both sides cover the four combinations of sharing: full with full is
// allowed, the other three are refused. The remaining rows vary the access modes to show that they
// do not change the answer.
INSTANTIATE_TEST_SUITE_P(
    Table, ShareModeTest,
    ::testing::Values(
        ShareCase{Access::kReadWrite, Share::kFull, Access::kReadWrite, Share::kFull, false},
        ShareCase{Access::kReadOnly, Share::kFull, Access::kWriteOnly, Share::kFull, false},
        ShareCase{Access::kReadWrite, Share::kFull, Access::kReadWrite, Share::kNone, true},
        ShareCase{Access::kReadWrite, Share::kNone, Access::kReadWrite, Share::kFull, true},
        ShareCase{Access::kReadWrite, Share::kNone, Access::kReadWrite, Share::kNone, true},
        // No sharing needs no write access, on either side.
        ShareCase{Access::kReadOnly, Share::kNone, Access::kReadOnly, Share::kFull, true},
        ShareCase{Access::kWriteOnly, Share::kNone, Access::kReadOnly, Share::kFull, true},
        ShareCase{Access::kReadOnly, Share::kFull, Access::kWriteOnly, Share::kNone, true},
        ShareCase{Access::kWriteOnly, Share::kFull, Access::kReadOnly, Share::kNone, true}),
    [](const ::testing::TestParamInfo<ShareCase>& info) {
      // Test names may hold only letters, digits and underscores, so the index is used instead of
      // the printed case. Inserting a row renumbers the ones after it.
      return "Case" + std::to_string(info.index);
    });

TEST_F(FilesTest, ShareModeFollowsTheFileNotThePath) {
  const std::string path = MakeFile("original");
  const std::string alias = dir_.File("alias");
  // A hard link is a second directory entry for the same inode, so a lock tied to the path text
  // would miss the conflict below.
  ASSERT_EQ(::link(path.c_str(), alias.c_str()), 0);
  const int fd = OpenFile(path.c_str(), Access::kReadWrite, Share::kNone);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(OpenFile(alias.c_str(), Access::kReadOnly, Share::kFull), -EBUSY);
  EXPECT_EQ(CloseFile(fd), 0);
}

TEST_F(FilesTest, CreateTakesTheShareModeToo) {
  const std::string path = dir_.File("created");
  const int fd = CreateFile(path.c_str(), 0600, Share::kNone);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(OpenFile(path.c_str(), Access::kReadOnly, Share::kFull), -EBUSY);
  EXPECT_EQ(RunInChild([&] { return -OpenFile(path.c_str(), Access::kReadOnly, Share::kFull); }),
            EBUSY);
  EXPECT_EQ(CloseFile(fd), 0);
}

// Share modes must leave the whole byte-range lock space to the store: a
// descriptor locking every lockable byte changes no share-mode outcome, and a
// descriptor opened without sharing can lock every byte.
TEST_F(FilesTest, ShareModesAndByteRangeLocksAreIndependent) {
  const std::string path = MakeFile("independent");
  const int locker = OpenFile(path.c_str(), Access::kReadWrite, Share::kFull);
  ASSERT_GE(locker, 0);
  // The two locks cover bytes 0 to 2^62 - 1 and 2^63 to 2^63 + 2^61 - 1. The gap between them is
  // not accepted by LockRange.
  ASSERT_EQ(LockRange(locker, 0, 1ULL << 62, LockWait::kFailAtOnce), LockOutcome::kLocked);
  ASSERT_EQ(LockRange(locker, 1ULL << 63, 1ULL << 61, LockWait::kFailAtOnce), LockOutcome::kLocked);
  const int shared = OpenFile(path.c_str(), Access::kReadOnly, Share::kFull);
  EXPECT_GE(shared, 0);
  EXPECT_EQ(CloseFile(shared), 0);
  // Refused because locker is still open with kFull, not because of its byte locks; the shared
  // open just above succeeded under the same locks.
  EXPECT_EQ(OpenFile(path.c_str(), Access::kReadWrite, Share::kNone), -EBUSY);
  EXPECT_EQ(CloseFile(locker), 0);

  const int exclusive = OpenFile(path.c_str(), Access::kReadWrite, Share::kNone);
  ASSERT_GE(exclusive, 0);
  EXPECT_EQ(LockRange(exclusive, 0, 1ULL << 62, LockWait::kFailAtOnce), LockOutcome::kLocked);
  EXPECT_EQ(LockRange(exclusive, 1ULL << 63, 1ULL << 61, LockWait::kFailAtOnce),
            LockOutcome::kLocked);
  EXPECT_EQ(CloseFile(exclusive), 0);
}

// ---- Positioned I/O ------------------------------------------------------------

TEST_F(FilesTest, ReadAndWriteBeyondFourGibibytesInASparseFile) {
  const std::string path = MakeFile("sparse");
  const int fd = OpenFile(path.c_str(), Access::kReadWrite, Share::kFull);
  ASSERT_GE(fd, 0);
  // One write straddling 2^32 (a 32-bit offset would wrap there) and one
  // far beyond it.
  const std::string straddle = "across-the-4GiB-line";
  // Starts 7 bytes below 2^32, so "across-" lies under the boundary and the other 13 bytes begin
  // exactly at it.
  const uint64_t straddleAt = (4 * kGiB) - 7;
  const std::string far = "six-gibibytes";
  const uint64_t farAt = 6 * kGiB + 12345;
  ASSERT_EQ(WriteAt(fd, straddle.data(), straddle.size(), straddleAt),
            static_cast<int64_t>(straddle.size()));
  ASSERT_EQ(WriteAt(fd, far.data(), far.size(), farAt), static_cast<int64_t>(far.size()));
  // The length is the end of the furthest write: 6442450944 + 12345 + 13 = 6442463302.
  EXPECT_EQ(FileLength(fd), static_cast<int64_t>(farAt + far.size()));

  std::string back(straddle.size(), '\0');
  EXPECT_EQ(ReadAt(fd, back.data(), back.size(), straddleAt), static_cast<int64_t>(back.size()));
  EXPECT_EQ(back, straddle);
  // Nothing was written at the wrapped 32-bit offsets.
  char low[16];
  // Sixteen bytes are enough to catch the 13 bytes past the boundary, had they wrapped round to
  // offset 0.
  EXPECT_EQ(ReadAt(fd, low, sizeof low, 0), static_cast<int64_t>(sizeof low));
  EXPECT_EQ(std::string(low, sizeof low), std::string(sizeof low, '\0'));

  // A read across the end is short; at or past the end it gives 0.
  std::vector<char> tail(100, 'x');
  // Asks for 100 bytes where 13 remain, so the count returned is 13 and only that much of the
  // buffer is compared.
  EXPECT_EQ(ReadAt(fd, tail.data(), tail.size(), farAt), static_cast<int64_t>(far.size()));
  EXPECT_EQ(std::string(tail.data(), far.size()), far);
  EXPECT_EQ(ReadAt(fd, tail.data(), tail.size(), farAt + far.size()), 0);
  EXPECT_EQ(ReadAt(fd, tail.data(), tail.size(), 9 * kGiB), 0);

  // The gap reads as zeros.
  std::vector<char> gap(64, 'x');
  // 5 GiB lies between the two writes. The buffer starts as 'x', so the zeros must come from the
  // read.
  EXPECT_EQ(ReadAt(fd, gap.data(), gap.size(), 5 * kGiB), 64);
  EXPECT_EQ(std::string(gap.begin(), gap.end()), std::string(64, '\0'));

  // The descriptor's own position never moved.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  EXPECT_EQ(CloseFile(fd), 0);
}

TEST_F(FilesTest, TruncateSetsLengthsBeyondFourGibibytes) {
  const std::string path = MakeFile("grow", "abcdef");
  const int fd = OpenFile(path.c_str(), Access::kReadWrite, Share::kFull);
  ASSERT_GE(fd, 0);
  // The extra byte makes offset 5 GiB the last one in the file, so the one-byte read there returns
  // 1 instead of 0.
  EXPECT_EQ(Truncate(fd, 5 * kGiB + 1), 0);
  EXPECT_EQ(FileLength(fd), static_cast<int64_t>(5 * kGiB + 1));
  char byte = 'x';
  EXPECT_EQ(ReadAt(fd, &byte, 1, 5 * kGiB), 1);
  EXPECT_EQ(byte, '\0');
  EXPECT_EQ(Truncate(fd, 3), 0);
  EXPECT_EQ(FileLength(fd), 3);
  char head[8];
  // Three bytes are left after the shrink, so the rest of head stays uninitialised and must not be
  // compared.
  EXPECT_EQ(ReadAt(fd, head, sizeof head, 0), 3);
  EXPECT_EQ(std::string(head, 3), "abc");
  // The largest 64-bit off_t is 2^63 - 1, so this length is one too many.
  EXPECT_EQ(Truncate(fd, 1ULL << 63), -EINVAL);
  EXPECT_EQ(CloseFile(fd), 0);

  const int readOnly = OpenFile(path.c_str(), Access::kReadOnly, Share::kFull);
  ASSERT_GE(readOnly, 0);
  // Any negative value is accepted, because POSIX lets ftruncate report either EBADF or EINVAL for
  // a descriptor not open for writing.
  EXPECT_LT(Truncate(readOnly, 0), 0);
  EXPECT_EQ(FileLength(readOnly), 3);
  EXPECT_EQ(CloseFile(readOnly), 0);
  EXPECT_EQ(FileLength(-1), -EBADF);
}

TEST_F(FilesTest, TransferErrorsAreNegativeErrnoValues) {
  const std::string path = MakeFile("errors", "0123456789");
  const int readOnly = OpenFile(path.c_str(), Access::kReadOnly, Share::kFull);
  const int writeOnly = OpenFile(path.c_str(), Access::kWriteOnly, Share::kFull);
  ASSERT_GE(readOnly, 0);
  ASSERT_GE(writeOnly, 0);
  char buffer[4] = {};
  EXPECT_EQ(WriteAt(readOnly, "ab", 2, 0), -EBADF);
  EXPECT_EQ(ReadAt(writeOnly, buffer, sizeof buffer, 0), -EBADF);
  EXPECT_EQ(ReadAt(-1, buffer, sizeof buffer, 0), -EBADF);
  // Offsets an off_t cannot hold, or ranges that would end beyond one.
  EXPECT_EQ(ReadAt(readOnly, buffer, sizeof buffer, 1ULL << 63), -EINVAL);
  // The offset itself still fits an off_t, but two bytes from there would end at 2^63 + 1, so the
  // end of the range counts too.
  EXPECT_EQ(WriteAt(writeOnly, "ab", 2, (1ULL << 63) - 1), -EINVAL);
  // An empty read returns 0 although offset 3 is inside the file, the same value as at the end of
  // the file. Callers that loop until 0 must not ask for zero bytes.
  EXPECT_EQ(ReadAt(readOnly, buffer, 0, 3), 0);
  EXPECT_EQ(CloseFile(readOnly), 0);
  EXPECT_EQ(CloseFile(writeOnly), 0);
}

// ---- Status and removal ------------------------------------------------------------

TEST_F(FilesTest, StatusTellsTheKindsApart) {
  const std::string file = MakeFile("regular", "12345");
  const struct {
    std::string path;
    bool regular, directory, device;
  } cases[] = {{file, true, false, false},
               {dir_.path(), false, true, false},
               {"/dev/null", false, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FileStatus byPath;
    ASSERT_EQ(StatPath(c.path.c_str(), &byPath), 0);
    EXPECT_EQ(byPath.isRegular, c.regular);
    EXPECT_EQ(byPath.isDirectory, c.directory);
    EXPECT_EQ(byPath.isCharacterDevice, c.device);

    // Read-only, because the table includes a directory and opening one for writing gives -EISDIR.
    const int fd = OpenFile(c.path.c_str(), Access::kReadOnly, Share::kFull);
    ASSERT_GE(fd, 0);
    FileStatus byDescriptor;
    ASSERT_EQ(StatDescriptor(fd, &byDescriptor), 0);
    EXPECT_EQ(byDescriptor.isRegular, c.regular);
    EXPECT_EQ(byDescriptor.isDirectory, c.directory);
    EXPECT_EQ(byDescriptor.isCharacterDevice, c.device);
    // Device and inode are compared together, since an inode number is unique only within its file
    // system.
    EXPECT_EQ(byDescriptor.device, byPath.device);
    EXPECT_EQ(byDescriptor.inode, byPath.inode);
    EXPECT_EQ(byDescriptor.size, byPath.size);
    EXPECT_EQ(CloseFile(fd), 0);
  }
  FileStatus status;
  ASSERT_EQ(StatPath(file.c_str(), &status), 0);
  EXPECT_EQ(status.size, 5u);
  EXPECT_TRUE(status.ownerCanRead);
  EXPECT_TRUE(status.ownerCanWrite);

  // A second name of the file gives the same identity; another file does not.
  const std::string alias = dir_.File("alias");
  ASSERT_EQ(::link(file.c_str(), alias.c_str()), 0);
  FileStatus aliasStatus, otherStatus;
  ASSERT_EQ(StatPath(alias.c_str(), &aliasStatus), 0);
  // The first file still exists at this point, so its inode number cannot be reused for the new
  // one.
  ASSERT_EQ(StatPath(MakeFile("other").c_str(), &otherStatus), 0);
  EXPECT_EQ(aliasStatus.inode, status.inode);
  EXPECT_EQ(aliasStatus.device, status.device);
  EXPECT_NE(otherStatus.inode, status.inode);
}

TEST_F(FilesTest, StatusFailuresLeaveTheResultAlone) {
  const std::string file = MakeFile("plain");
  FileStatus status;
  // A marker value: it must still be there after the three failing calls below.
  status.size = 77;
  EXPECT_EQ(StatPath(dir_.File("missing").c_str(), &status), -ENOENT);
  // Here a parent component exists but is a regular file, which gives ENOTDIR rather than the
  // ENOENT of a missing name.
  EXPECT_EQ(StatPath((file + "/below").c_str(), &status), -ENOTDIR);
  EXPECT_EQ(StatDescriptor(-1, &status), -EBADF);
  EXPECT_EQ(status.size, 77u);
}

// Checks, in a process that is not the superuser (a child drops to "nobody"
// when the tests run as root), that the permission flags follow the caller's
// rights: for files it owns, judged by the owner bits; for a file of another
// user, by the other bits.
TEST_F(FilesTest, PermissionFlagsFollowTheCallersRights) {
  // The superuser bypasses the permission bits, so the flags can be tested meaningfully only after
  // giving up that identity.
  const bool root = ::geteuid() == 0;
  const uid_t nobody = 65534;
  // Lets the child create its own files here after it has become another user.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  // Owned by the tests' own user; "other" to nobody.
  const std::string foreign = MakeFile("foreign");
  // Read and write for the owner, nothing for the group, read only for others: the child running
  // as nobody should see read without write.
  ASSERT_EQ(::chmod(foreign.c_str(), 0604), 0);

  // The result tells where it failed: 1 to 5 is the case whose path status was wrong, 11 to 15 the
  // same for the descriptor, 20 and 21 the foreign file, and 100 to 105 a setup step or failed
  // call. Changing identity in a child leaves the test process as it was.
  const int result = RunInChild([&]() -> int {
    // The group goes first: after setuid the process no longer has the right to change it.
    if (root && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) return 100;
    // The last row gives rights to the group and others but none to the owner. The owner is judged
    // by the owner bits alone, so both flags must be false.
    const struct {
      mode_t mode;
      bool read, write;
    } cases[] = {{0600, true, true},
                 {0400, true, false},
                 {0200, false, true},
                 {0, false, false},
                 {0066, false, false}};
    int caseNumber = 0;
    for (const auto& c : cases) {
      ++caseNumber;
      const std::string path = dir_.File("own" + std::to_string(caseNumber));
      // Created with 0600 and changed afterwards, so the descriptor is already open when the mode
      // drops as far as 0, and fchmod is not subject to the umask.
      const int fd = CreateFile(path.c_str(), 0600, Share::kFull);
      if (fd < 0) return 101;
      if (::fchmod(fd, c.mode) != 0) return 102;
      FileStatus byPath, byDescriptor;
      if (StatPath(path.c_str(), &byPath) != 0 || StatDescriptor(fd, &byDescriptor) != 0) {
        return 103;
      }
      CloseFile(fd);
      if (byPath.ownerCanRead != c.read || byPath.ownerCanWrite != c.write) return caseNumber;
      if (byDescriptor.ownerCanRead != c.read || byDescriptor.ownerCanWrite != c.write) {
        return 10 + caseNumber;
      }
    }
    // Without root the child runs as the same user that made the foreign file, so there is no file
    // of another user to judge.
    if (root) {
      FileStatus other;
      if (StatPath(foreign.c_str(), &other) != 0) return 104;
      // Despite their names, the flags answer for the caller: the owner bits of 0604 allow
      // writing, yet ownerCanWrite must be false here.
      if (!other.ownerCanRead || other.ownerCanWrite) return 20;
      const int fd = OpenFile(foreign.c_str(), Access::kReadOnly, Share::kFull);
      if (fd < 0 || StatDescriptor(fd, &other) != 0) return 105;
      if (!other.ownerCanRead || other.ownerCanWrite) return 21;
    }
    return 0;
  });
  EXPECT_EQ(result, 0);
}

TEST_F(FilesTest, RemoveFileAndEmptyDirectory) {
  const std::string file = MakeFile("doomed");
  const std::string sub = dir_.File("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  const std::string inner = sub + "/inner";
  // If open fails, close(-1) fails too, so the one assertion covers both calls. The file makes sub
  // non-empty for the -ENOTEMPTY check.
  ASSERT_EQ(::close(::open(inner.c_str(), O_CREAT | O_WRONLY, 0600)), 0);

  EXPECT_EQ(RemoveFile(sub.c_str()), -EISDIR);
  EXPECT_EQ(RemoveDirectory(file.c_str()), -ENOTDIR);
  EXPECT_EQ(RemoveDirectory(sub.c_str()), -ENOTEMPTY);
  // Must come before the next removal, which succeeds only once the directory is empty.
  EXPECT_EQ(RemoveFile(inner.c_str()), 0);
  EXPECT_EQ(RemoveDirectory(sub.c_str()), 0);
  EXPECT_EQ(RemoveFile(file.c_str()), 0);
  // Removing something already gone is reported as an error, not treated as success.
  EXPECT_EQ(RemoveFile(file.c_str()), -ENOENT);
  EXPECT_EQ(RemoveDirectory(sub.c_str()), -ENOENT);
  FileStatus status;
  EXPECT_EQ(StatPath(file.c_str(), &status), -ENOENT);
}

}  // namespace
}  // namespace velk::platform
