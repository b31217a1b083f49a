// The whole-file lock by reopening, against another process that has the
// file open.
#include "store/reopen.h"

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "store/update_protocol.h"
#include "store_test_support.h"

namespace velk::store {
namespace {

using testing::BlockBytes;
using testing::ErrorOf;
using testing::KeyedSpec;
using testing::MakeKeyedFile;
using testing::OpenKeyed;
using testing::RunInChild;
using testing::Signal;
using testing::StartChild;
using testing::TempDir;
using testing::WaitChild;

class ReopenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetSettings();
    // The 512 header bytes and one block of 1024 make the end of file 1536.
    MakeKeyedFile(path, KeyedSpec{.endOfFile = 1536}, {{512, BlockBytes(1024, 0xFE, 512, 0x01)}});
  }
  // 0 when another process can open the file with full sharing; 1 when the
  // open is refused as busy.
  int OtherOpen() {
    // The try runs in a process of its own, as another user's would. Failures other than busy give
    // 2, so they cannot pass for a refusal.
    return RunInChild([&] {
      int fd = platform::OpenFile(path.c_str(), platform::Access::kReadWrite, platform::Share::kFull);
      if (fd >= 0) return 0;
      return fd == -EBUSY ? 1 : 2;
    });
  }
  TempDir dir;
  // Needs `dir` to be built first, so it must stay declared after it.
  std::string path = dir.File("CUST");
};

TEST_F(ReopenTest, AnotherUserMakesTheExclusiveReopenBusyAndTheFileStaysShared) {
  OpenKeyed f(path);
  // Made before the child starts, so that both processes share them.
  Signal opened, release;
  pid_t child = StartChild([&] {
    int fd = platform::OpenFile(path.c_str(), platform::Access::kReadWrite, platform::Share::kFull);
    if (fd < 0) return 1;
    opened.Send();
    release.Wait();
    platform::CloseFile(fd);
    return 0;
  });
  // The reopen may start only once the child really has the file open; otherwise it could succeed.
  ASSERT_EQ(opened.Wait(), 'x');
  // Zero is the error number for a busy file here, not success.
  EXPECT_EQ(ErrorOf([&] { ReopenExclusive(*f, *f.channel, 30, 0); }), 0);
  // After the failure the file must be open again, with segment slot 0 naming the same descriptor.
  ASSERT_GE(f->descriptor, 0);
  EXPECT_EQ(f->segmentDescriptors[0], f->descriptor);
  EXPECT_EQ(ReadBlock(*f, 512, 0xFE).data[100], 0x01) << "still usable";
  EXPECT_EQ(OtherOpen(), 0) << "and still shared";
  // The child ends only after this, so it must come before the wait.
  release.Send();
  EXPECT_EQ(WaitChild(child), 0);
}

TEST_F(ReopenTest, ExclusiveReopenShutsOthersOutUntilTheSharedReopen) {
  OpenKeyed f(path);
  BeginUpdate(*f);
  BlockBuffer& b = ReadBlock(*f, 512, 0xFE);
  // Makes sure there is a header lock to lose, or the check after the reopen would mean nothing.
  ASSERT_TRUE(f->flags & kFlagHeaderLocked);

  ReopenExclusive(*f, *f.channel);
  EXPECT_FALSE(f->flags & kFlagHeaderLocked) << "the header lock went with the old descriptor";
  EXPECT_EQ(f->segmentDescriptors[0], f->descriptor);
  EXPECT_EQ(b.owner, f->descriptor) << "cached blocks follow the new descriptor";
  EXPECT_EQ(b.osFile, f->descriptor);
  EXPECT_EQ(OtherOpen(), 1);
  f->flags |= kFlagExclusiveUse;
  // The same buffer comes back: the block is found in the pool under its new descriptor.
  EXPECT_EQ(&ReadBlock(*f, 512, 0xFE), &b);

  ReopenShared(*f, *f.channel);
  EXPECT_EQ(OtherOpen(), 0);
  EXPECT_EQ(b.owner, f->descriptor);
}

TEST_F(ReopenTest, FileThatCannotBeOpenedGivesError6AfterItsRounds) {
  OpenKeyed f(path);
  // The open descriptor still works after this, but the path no longer leads to the file, so every
  // round of reopening fails.
  std::filesystem::remove(path);
  EXPECT_EQ(ErrorOf([&] { ReopenExclusive(*f, *f.channel, 3, 0); }), 6);
  EXPECT_EQ(f->descriptor, -1);
  // This call starts with no descriptor at all and must end in the same error.
  EXPECT_EQ(ErrorOf([&] { ReopenShared(*f, *f.channel, 3, 0); }), 6);
}

TEST_F(ReopenTest, ReopenKeepsTheChannelsAccess) {
  OpenKeyed f(path);
  // The descriptor in use was opened for writing; only the channel says read-only, and both
  // reopens must go by the channel.
  f.channel->channelFlags = kChannelReadOnly;
  ReopenExclusive(*f, *f.channel);
  uint8_t byte = 0;
  EXPECT_EQ(platform::ReadAt(f->descriptor, &byte, 1, 0), 1);
  EXPECT_LT(platform::WriteAt(f->descriptor, &byte, 1, 0), 0);
  ReopenShared(*f, *f.channel);
  EXPECT_LT(platform::WriteAt(f->descriptor, &byte, 1, 0), 0);
}

}  // namespace
}  // namespace velk::store
