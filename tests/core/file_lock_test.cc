// The whole-file lock through the C interface: exclusive use against the
// process's other handles and against other processes, and its release.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/file_locks.h"
#include "keyed/key_block_form.h"
#include "store/block_cache.h"
#include "store/keyed_geometry.h"
#include "store/update_protocol.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "tests/core/local_file_support.h"
#include "velk.h"

namespace {

using velk::testing::OpenFromOtherProcess;

// Each test runs once per VelkLibInit mode, on a fresh service with an indexed file planted in
// entry 0 of the channel table. The tests call the C interface through handle_ and look at the
// result both in file_ and from a second process, because the flag alone would not show that the
// system shuts others out.
class FileLock : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_EQ(VelkLibInit(GetParam()), 1);
    service_ = velk::testing::CreateLocalService();
    velk::testing::MakeIndexedFile(path_, 4, 0, 3);
    file_ = velk::testing::PlantIndexedFile(path_);
    handle_ = velk::testing::PlantIndexedHandle(0, service_, file_);
    // Three tries with no pause between them, so a refused reopen costs no test time. By the same
    // reading {30, 1000} is 30 tries a second apart, the half minute that the busy test must not
    // spend.
    velk::FileLockReopenTiming() = {3, 0};
  }
  bool Exclusive() const { return file_->flags & velk::store::kFlagExclusiveUse; }

  velk::testing::TempDir dir_;
  std::string path_ = dir_.File("ORDERS");
  int service_ = 0;
  int handle_ = 0;
  velk::store::FileControl* file_ = nullptr;
};

// Walks the whole cycle: free, locked, locked again, unlocked, unlocked again. A second lock is
// accepted with 1, but a second unlock is an error, so locks are not counted and one unlock ends
// any number of them.
TEST_P(FileLock, ShutsOtherProcessesOutUntilUnlocked) {
  ASSERT_EQ(OpenFromOtherProcess(path_), 0);
  ASSERT_EQ(VelkFileLock(handle_), 1);
  EXPECT_TRUE(Exclusive());
  EXPECT_EQ(OpenFromOtherProcess(path_), -EBUSY);
  EXPECT_EQ(VelkFileLock(handle_), 1) << "locking again changes nothing";
  DataRef r{};
  ASSERT_EQ(VelkIndexRead(handle_, &r, 2, 0), 1) << "the file stays usable through the new descriptor";
  EXPECT_EQ(static_cast<uint8_t*>(r.data)[0], 3);

  ASSERT_EQ(VelkFileUnlock(handle_), 1);
  EXPECT_FALSE(Exclusive());
  EXPECT_EQ(OpenFromOtherProcess(path_), 0);
  EXPECT_EQ(VelkFileUnlock(handle_), -15) << "not held any more";
  ASSERT_EQ(VelkIndexRead(handle_, &r, 0, 0), 1);
}

TEST_P(FileLock, IsBusyAtOnceWhileAnotherProcessHasTheFileOpen) {
  velk::FileLockReopenTiming() = {30, 1000};  // a wait would take half a minute
  velk::testing::Signal opened, release;
  // The child leaves by _exit on both paths, so the fixture's destructors and the test runner's
  // exit work run in the parent alone.
  const pid_t child = fork();
  if (child == 0) {
    int fd = velk::platform::OpenFile(path_.c_str(), velk::platform::Access::kReadWrite,
                                      velk::platform::Share::kFull);
    if (fd < 0) _exit(1);
    opened.Send();
    release.Wait();
    _exit(0);
  }
  ASSERT_TRUE(opened.Wait());
  EXPECT_EQ(VelkFileLock(handle_), -1);
  EXPECT_FALSE(Exclusive());
  DataRef r{};
  EXPECT_EQ(VelkIndexRead(handle_, &r, 1, 0), 1) << "the file stays open with sharing";
  EXPECT_EQ(OpenFromOtherProcess(path_), 0);
  release.Send();
  int status = 0;
  // The child's descriptor is closed only when it ends, so the parent must collect it before it
  // tries the lock again.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(VelkFileLock(handle_), 1) << "free once the other process has gone";
}

TEST_P(FileLock, AnotherHandleOfTheProcessMakesItBusy) {
  // The second handle is planted on the same file control. Neither handle may take the file while
  // the other exists, whichever of them asks.
  const int second = velk::testing::PlantIndexedHandle(1, service_, file_);
  EXPECT_EQ(VelkFileLock(handle_), -1);
  EXPECT_EQ(VelkFileLock(second), -1);
  EXPECT_FALSE(Exclusive());
}

TEST_P(FileLock, ReleasesTheHandlesRecordLockAndTakesNoneWhileHeld) {
  DataRef r{};
  // This read leaves a record lock of 4 bytes, the record length, in entry 0. The file lock must
  // clear it, and the write made while the file is held must not bring one back.
  ASSERT_EQ(VelkIndexRead(handle_, &r, 1, 2), 1);
  ASSERT_EQ(velk::store::ChannelTable()[0].lockLength, 4);
  ASSERT_EQ(VelkFileLock(handle_), 1);
  EXPECT_EQ(velk::store::ChannelTable()[0].lockLength, 0);
  uint8_t data[4] = {6, 6, 6, 6};
  DataRef w{4, data};
  ASSERT_EQ(VelkIndexWrite(handle_, &w, 1, 1), 1);
  ASSERT_EQ(VelkFileUnlock(handle_), 1);
  // After the unlock another process locks the record: nothing of this
  // process's was left behind on the new descriptors.
  EXPECT_EQ(velk::testing::RunInChild([&] {
              // Record 1 starts at 512 + 1 * 4 = 516, and its lock lies at that offset with the
              // top bit set.
              int fd = velk::platform::OpenFile(path_.c_str(), velk::platform::Access::kReadWrite,
                                                velk::platform::Share::kFull);
              auto outcome = velk::platform::LockRange(fd, 0x80000000u | 516, 4,
                                                       velk::platform::LockWait::kFailAtOnce);
              return outcome == velk::platform::LockOutcome::kLocked ? 0 : 1;
            }),
            0);
}

TEST_P(FileLock, AFileThatCannotBeReopenedIsADirectoryError) {
  // Removing the name leaves the open descriptor working, but the lock has to open the file again
  // by its path, and that fails.
  std::filesystem::remove(path_);
  EXPECT_EQ(VelkFileLock(handle_), -7);
  EXPECT_FALSE(Exclusive());
}

TEST_P(FileLock, AnExclusiveOpenIsUnlockedTheSameWay) {
  // Setting the flag by hand stands for a file opened exclusively. The lock call then finds it
  // held and returns 1, and the unlock has to bring back sharing without a lock call having
  // prepared it.
  file_->flags |= velk::store::kFlagExclusiveUse;
  ASSERT_EQ(VelkFileLock(handle_), 1) << "already held";
  ASSERT_EQ(VelkFileUnlock(handle_), 1);
  EXPECT_EQ(OpenFromOtherProcess(path_), 0);
}

TEST_P(FileLock, AKeyedFileIsWrittenBackAndGivesUpItsHeaderLockFirst) {
  // A keyed file: one key of 10 bytes, 1 KB blocks, a key block at 512.
  const std::string keyed = dir_.File("CUSTOMER");
  std::vector<uint8_t> bytes(1536, 0);
  std::memcpy(bytes.data(), "[Dqekey]", 8);
  velk::testing::PutBe(bytes, 8, 100, 2);
  velk::testing::PutBe(bytes, 18, 10, 2);
  velk::testing::PutBe(bytes, 32, 1536, 4);
  bytes[104 + 3] = 10;
  bytes[108] = 0xFF;
  bytes[512] = 0xFE;
  velk::testing::PutBe(bytes, 513, 512, 4);
  {
    FILE* out = fopen(keyed.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
    fclose(out);
  }
  velk::store::FileControl* file = velk::testing::PlantLocalFile(keyed, velk::store::kKindKeyed);
  file->blockForm = &velk::keyed::KeyBlockForm();
  velk::store::LoadKeyedGeometry(*file, bytes.data());
  velk::store::CreatePool(*file);
  const int h = velk::testing::PlantHandle(2, service_, file);
  // The file control must point at entry 2, the one its handle was planted in, before the update
  // calls use it.
  file->channel = &velk::store::ChannelTable()[2];

  velk::store::BeginUpdate(*file);
  velk::store::BlockBuffer& block = velk::store::ReadBlock(*file, 512, 0xFE);
  // Byte 100 of the block at 512 is byte 612 of the file, which is read back after the lock. Both
  // the block and the file are marked dirty.
  block.data[100] = 0x5A;
  block.dirty = true;
  file->blocksDirty = true;
  velk::store::EndUpdate(*file);
  ASSERT_TRUE(file->flags & velk::store::kFlagHeaderLocked);

  ASSERT_EQ(VelkFileLock(h), 1);
  EXPECT_EQ(velk::testing::FileBytes(keyed, 612, 1), std::vector<uint8_t>{0x5A});
  EXPECT_FALSE(file->flags & velk::store::kFlagHeaderLocked);
  // The file has a second copy of its descriptor in the segment table. Locking and unlocking both
  // reopen the file, so the copy must follow each time or block access would use a closed
  // descriptor.
  EXPECT_EQ(file->segmentDescriptors[0], file->descriptor);
  EXPECT_EQ(OpenFromOtherProcess(keyed), -EBUSY);
  ASSERT_EQ(VelkFileUnlock(h), 1);
  EXPECT_EQ(OpenFromOtherProcess(keyed), 0);
  EXPECT_EQ(file->segmentDescriptors[0], file->descriptor);
}

INSTANTIATE_TEST_SUITE_P(Modes, FileLock, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param ? std::string("Multithreaded") : std::string("SingleThreaded");
                         });

}  // namespace
