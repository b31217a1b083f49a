// The update protocol in one process: counting changes, the update check,
// the guard, the end of a call, and header reloads that fail.
#include "store/update_protocol.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/block_cache.h"
#include "store/keyed_file_list.h"
#include "store/os_locks.h"
#include "store/library_settings.h"
#include "store_test_support.h"

namespace velk::store {
namespace {

using testing::BlockBytes;
using testing::ErrorOf;
using testing::KeyedSpec;
using testing::MakeKeyedFile;
using testing::OpenKeyed;
using testing::HeaderLockFree;
using testing::ReadBytes;
using testing::ReadLe32;
using testing::TempDir;

// Drives one keyed file through BeginUpdate, EndUpdate and EndCall and compares the state in
// memory with the bytes on disk between the steps. EndUpdate counts a change in memory and marks
// the header as due; dirty blocks, header and header lock are settled by EndCall or by a flush.
// The tests imitate an operation by setting headerDirty, or blocksDirty together with a buffer's
// dirty flag, before EndUpdate. The settings belong to the process, so the fixture resets them
// before each test.
constexpr size_t kB = 1024;

class UpdateProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetSettings(); }
  // Declared before path, whose initializer calls dir.File; members are initialized in this order.
  TempDir dir;
  std::string path = dir.File("CUST");
};

TEST_F(UpdateProtocolTest, ChangedUpdateIsCountedWithItsCheckAndWrittenAtTheEndOfTheCall) {
  // The count ends in FF so that adding one carries into the next byte: 0x010203FF becomes
  // 0x01020400. The file is a 512-byte header and one 1024-byte block, which gives the end of file
  // 1536.
  MakeKeyedFile(path, KeyedSpec{.endOfFile = 1536, .updateCount = 0x010203FF},
                {{512, BlockBytes(kB, 0xFE, 512)}});
  OpenKeyed f(path);
  BeginUpdate(*f);
  EXPECT_TRUE(f->flags & kFlagHeaderLocked);
  EXPECT_FALSE(HeaderLockFree(path));
  BlockBuffer& b = ReadBlock(*f, 512, 0xFE);
  b.data[50] = 0x33;
  b.dirty = true;
  f->blocksDirty = true;
  f->autoIncrement = 77;
  EndUpdate(*f);
  EXPECT_TRUE(f->flags & kFlagHeaderToWrite);
  EXPECT_EQ(f->seenUpdateCount, 0x01020400u);
  EXPECT_EQ(ReadLe32(ReadBytes(path, 36, 4).data()), 0x010203FFu) << "nothing written before the call ends";
  EndUpdate(*f);  // a second end of the same operation counts nothing
  EXPECT_EQ(f->seenUpdateCount, 0x01020400u);

  EndCall(*f);
  EXPECT_FALSE(f->flags & (kFlagHeaderLocked | kFlagHeaderToWrite));
  EXPECT_TRUE(HeaderLockFree(path));
  EXPECT_FALSE(b.dirty);
  EXPECT_EQ(b.owner, f->descriptor) << "the block stays cached";
  std::vector<uint8_t> h = ReadBytes(path, 0, 256);
  EXPECT_EQ(ReadLe32(&h[36]), 0x01020400u);
  // The count is stored low byte first, 00 04 02 01 at 36 to 39, so the two check bytes are 02 ^
  // 00 = 02 and 01 ^ 04 = 05.
  EXPECT_EQ(h[253], h[38] ^ h[36]);
  EXPECT_EQ(h[254], h[39] ^ h[37]);
  EXPECT_TRUE(h[241] & 0x40);
  // Unlike the update count, this field is stored high byte first.
  EXPECT_EQ(testing::ReadBe32(&h[249]), 77u);
  EXPECT_EQ(ReadBytes(path, 512 + 50, 1)[0], 0x33);
}

TEST_F(UpdateProtocolTest, MismatchedUpdateCheckIsDroppedByTheNextUpdate) {
  std::vector<uint8_t> header = testing::KeyedHeaderBytes(KeyedSpec{.updateCount = 0x01020304});
  header[253] ^= 0x01;  // no longer matches UpdateCount
  testing::WriteBytes(path, header);
  OpenKeyed f(path);
  EXPECT_FALSE(f->fileFlags & 0x40) << "cleared in memory";
  // The flag exists twice: fileFlags is the working copy, header[241] the byte as read. The open
  // clears only the first, and the next written header carries the change to disk.
  EXPECT_TRUE(f->header[241] & 0x40);
  EXPECT_TRUE(ReadBytes(path, 241, 1)[0] & 0x40) << "the file is not touched by the open";

  BeginUpdate(*f);
  f->headerDirty = true;
  EndUpdate(*f);
  EndCall(*f);
  std::vector<uint8_t> h = ReadBytes(path, 0, 256);
  EXPECT_EQ(ReadLe32(&h[36]), 0x01020305u);
  EXPECT_FALSE(h[241] & 0x40);
  EXPECT_EQ(h[253], 0);
  EXPECT_EQ(h[254], 0);
  EXPECT_EQ(0, std::memcmp(h.data(), "[Dqekey]", 8));
}

TEST_F(UpdateProtocolTest, OldMagicIsNeverRewritten) {
  std::vector<uint8_t> header = testing::KeyedHeaderBytes(KeyedSpec{});
  // Only four of the eight magic bytes are replaced, so the comparison below covers all eight.
  std::memcpy(header.data(), "[Sbb", 4);
  testing::WriteBytes(path, header);
  OpenKeyed f(path);
  BeginUpdate(*f);
  f->headerDirty = true;
  EndUpdate(*f);
  EndCall(*f);
  EXPECT_EQ(ReadBytes(path, 0, 8), std::vector<uint8_t>(header.begin(), header.begin() + 8));
  // The raised count proves that the header was written, so the old magic did not survive merely
  // because nothing was saved.
  EXPECT_EQ(ReadLe32(ReadBytes(path, 36, 4).data()), 1u);
}

TEST_F(UpdateProtocolTest, UnchangedOperationWritesNothing) {
  MakeKeyedFile(path, KeyedSpec{.updateCount = 9});
  OpenKeyed f(path);
  UpdateGuard guard(*f);
  guard.End();
  EXPECT_FALSE(f->flags & kFlagHeaderToWrite);
  EndCall(*f);
  EXPECT_EQ(ReadLe32(ReadBytes(path, 36, 4).data()), 9u);
  EXPECT_TRUE(HeaderLockFree(path));
}

TEST_F(UpdateProtocolTest, GuardEndsTheUpdateWhenAnErrorPasses) {
  MakeKeyedFile(path, KeyedSpec{.updateCount = 9});
  OpenKeyed f(path);
  try {
    UpdateGuard guard(*f);
    // The guard is destroyed while the error unwinds, before the catch body runs, and ends the
    // update with this change still marked. The count therefore goes from 9 to 10 as in a
    // successful operation.
    f->blocksDirty = true;
    RaiseError(kErrFileType);
  } catch (const Error& error) {
    EXPECT_EQ(error.number(), 17);
  }
  EXPECT_EQ(f->seenUpdateCount, 10u);
  EXPECT_TRUE(f->flags & kFlagHeaderToWrite);
  EXPECT_TRUE(f->flags & kFlagHeaderLocked) << "the header lock stays until the call ends";
  EndCall(*f);
  EXPECT_EQ(ReadLe32(ReadBytes(path, 36, 4).data()), 10u);
}

TEST_F(UpdateProtocolTest, FileHeldExclusivelyKeepsItsLockAndDirtyBlocksAcrossCalls) {
  MakeKeyedFile(path, KeyedSpec{.endOfFile = 1536}, {{512, BlockBytes(kB, 0xFE, 512)}});
  // Either flag alone must be enough, so each gets its own pass with a newly opened file.
  for (uint32_t flag : {kFlagExclusiveUse, kFlagHeldExclusively}) {
    OpenKeyed f(path);
    f->flags |= flag;
    BeginUpdate(*f);
    BlockBuffer& b = ReadBlock(*f, 512, 0xFE);
    b.data[60] = 0x44;
    b.dirty = true;
    f->blocksDirty = true;
    EndUpdate(*f);
    EndCall(*f);
    EXPECT_TRUE(b.dirty);
    EXPECT_TRUE(f->flags & kFlagHeaderLocked);
    EXPECT_NE(ReadBytes(path, 512 + 60, 1)[0], 0x44);
    // EndCall left the block and the lock alone; an explicit flush writes the one and gives up the
    // other, even for a file held exclusively.
    FlushAllBlocks(f.file.get(), kOwnerEmpty, nullptr);
    EXPECT_EQ(ReadBytes(path, 512 + 60, 1)[0], 0x44);
    EXPECT_FALSE(f->flags & kFlagHeaderLocked);
    // Clears the byte on disk. Otherwise the second pass would find 0x44 there from the first and
    // fail the EXPECT_NE before its own flush.
    testing::WriteBytes(path, {0}, 512 + 60);
  }
}

TEST_F(UpdateProtocolTest, AFailedWriteAtTheEndOfACallRollsTheCallBack) {
  MakeKeyedFile(path, KeyedSpec{.endOfFile = 1536}, {{512, BlockBytes(kB, 0xFE, 512)}});
  OpenKeyed f(path);
  BeginUpdate(*f);
  BlockBuffer& b = ReadBlock(*f, 512, 0xFE);
  b.dirty = true;
  f->blocksDirty = true;
  int good = b.osFile;
  b.osFile = 999;  // a descriptor that is not open
  // No EndUpdate comes first: the dirty block alone makes EndCall write, and that write fails on
  // the replaced descriptor.
  EXPECT_EQ(ErrorOf([&] { EndCall(*f); }), 8);
  EXPECT_FALSE(b.dirty) << "the call's change is dropped";
  EXPECT_FALSE(f->flags & kFlagHeaderLocked);
  EXPECT_TRUE(HeaderLockFree(path));
  EXPECT_EQ(ReadLe32(ReadBytes(path, 36, 4).data()), 0u) << "no half of the change is published";
  b.osFile = good;
}

TEST_F(UpdateProtocolTest, UpdateCounterFlushesAfter30000Updates) {
  MakeKeyedFile(path, KeyedSpec{.endOfFile = 1536}, {{512, BlockBytes(kB, 0xFE, 512)}});
  OpenKeyed f(path);
  AddKeyedFile(*f);
  BeginUpdate(*f);
  BlockBuffer& b = ReadBlock(*f, 512, 0xFE);
  b.dirty = true;
  f->blocksDirty = true;
  // The limit is compared with the counter before this update is added, so 29999 does not flush
  // and 30000 does. The counter is set by hand both times, so the test does not depend on what the
  // first EndUpdate adds.
  Settings().updateCounter = 29999;
  EndUpdate(*f);
  EXPECT_TRUE(b.dirty) << "29999 before the addition: no flush yet";
  Settings().updateCounter = 30000;
  // Nothing new was changed since the last EndUpdate, yet the block it left dirty is written and
  // the header lock released without any EndCall.
  EndUpdate(*f);
  EXPECT_FALSE(b.dirty);
  EXPECT_EQ(Settings().updateCounter.load(), 0);
  EXPECT_FALSE(f->flags & kFlagHeaderLocked);
  RemoveKeyedFile(*f);
}

TEST_F(UpdateProtocolTest, OperationLockIsReleasedAndTheRecordLockKept) {
  MakeKeyedFile(path, KeyedSpec{});
  OpenKeyed f(path);
  Channel& c = *f.channel;
  c.lockAddress = 0x1000, c.lockLength = 1;
  c.opLockAddress = 0x2000, c.opLockLength = 1;
  // Only the operation range is locked in the system; the record lock exists just as the two
  // channel fields, which is why it is checked through them below.
  LockRange(f->descriptor, 0x2000, 1, false);
  BeginUpdate(*f);
  EndUpdate(*f);
  EXPECT_EQ(c.opLockLength, 0);
  EXPECT_EQ(c.lockAddress, 0x1000u);
  EXPECT_EQ(c.lockLength, 1);
  // The probe goes through a second open of the path, to ask as another user of the file would. It
  // tries 0x80002000, which is 0x2000 plus 0x80000000, and does not wait if the range is taken.
  int other = platform::OpenFile(path.c_str(), platform::Access::kReadWrite, platform::Share::kFull);
  EXPECT_EQ(platform::LockRange(other, 0x80002000, 1, platform::LockWait::kFailAtOnce),
            platform::LockOutcome::kLocked);
  platform::CloseFile(other);
}

TEST_F(UpdateProtocolTest, TruncatedHeaderOnReloadGivesError3AndLeavesTheLockFree) {
  MakeKeyedFile(path, KeyedSpec{});
  OpenKeyed f(path);
  // Cut after the open has succeeded, so it is the reload in BeginUpdate that meets the short
  // header.
  ASSERT_EQ(::truncate(path.c_str(), 100), 0);
  EXPECT_EQ(ErrorOf([&] { BeginUpdate(*f); }), 3);
  EXPECT_FALSE(f->flags & kFlagHeaderLocked);
  EXPECT_TRUE(HeaderLockFree(path));
}

TEST_F(UpdateProtocolTest, HeaderWriteFailureGivesAnErrorAndReleasesTheLock) {
  MakeKeyedFile(path, KeyedSpec{});
  OpenKeyed f(path);
  BeginUpdate(*f);
  f->headerDirty = true;
  EndUpdate(*f);
  // A read-only descriptor in place of the file's: the write fails.
  int readOnly = platform::OpenFile(path.c_str(), platform::Access::kReadOnly, platform::Share::kFull);
  std::swap(f->descriptor, readOnly);
  // System errors are reported as 256 plus errno; writing to a read-only descriptor gives EBADF.
  EXPECT_EQ(ErrorOf([&] { UnlockHeader(*f); }), 256 + EBADF);
  // Swapped back before the close, so that the read-only descriptor is closed here and the file
  // keeps its own.
  std::swap(f->descriptor, readOnly);
  platform::CloseFile(readOnly);
  EXPECT_FALSE(f->flags & (kFlagHeaderLocked | kFlagHeaderToWrite));
}

TEST_F(UpdateProtocolTest, RefreshReadsRecordCountAndAutoIncrement) {
  MakeKeyedFile(path, KeyedSpec{});
  OpenKeyed f(path);
  std::vector<uint8_t> fields(4);
  testing::Be32(fields, 0, 4321);
  testing::WriteBytes(path, fields, 14);
  testing::Be32(fields, 0, 55);
  testing::WriteBytes(path, fields, 249);
  // The fields were changed on disk behind the open file and the update count was not, so the
  // reload must take them up even when the count stands still.
  BeginUpdate(*f);
  EXPECT_EQ(f->recordCount, 4321);
  EXPECT_EQ(f->autoIncrement, 55u);
}

}  // namespace
}  // namespace velk::store
