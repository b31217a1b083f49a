// Header lock, record locks and range locks between real processes (fork)
// and between the handles of one process.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/call_options.h"
#include "store/file_header.h"
#include "store/locked_io.h"
#include "store/os_locks.h"
#include "store/record_locks.h"
#include "store/update_protocol.h"
#include "store_test_support.h"

namespace velk::store {
namespace {

using testing::BlockBytes;
using testing::ErrorOf;
using testing::KeyedSpec;
using testing::MakeKeyedFile;
using testing::OpenKeyed;
using testing::RangeFree;
using testing::RunInChild;
using testing::Signal;
using testing::StartChild;
using testing::TempDir;
using testing::WaitChild;

constexpr size_t kB = 1024;
constexpr uint64_t kHeaderLock = testing::kHeaderLockByte;

class LockTest : public ::testing::Test {
 protected:
  // Creates a file with a single 1024-byte block at offset 512, which is why it ends at 1536. The
  // block is filled with 0x01, the value the cache tests look for at data[100].
  void SetUp() override {
    testing::ResetSettings();
    MakeKeyedFile(path, KeyedSpec{.endOfFile = 1536}, {{512, BlockBytes(kB, 0xFE, 512, 0x01)}});
  }
  // A second handle of the same FileControl.
  Channel& SecondChannel(FileControl& file) {
    Channel& c = ChannelTable()[1];
    c.handle = 1001;
    c.file = &file;
    ++file.handleCount;  // as the open counts every handle of the file
    return c;
  }
  TempDir dir;
  std::string path = dir.File("CUST");
};

TEST_F(LockTest, HeaderLockSerialisesTwoProcesses) {
  OpenKeyed f(path);
  BeginUpdate(*f);
  f->headerDirty = true;
  EndUpdate(*f);  // UpdateCount 1, not yet on disk; the lock is held
  Signal probed;
  pid_t child = StartChild([&] {
    // The probe must come before the signal: the parent keeps the lock until it is told that the
    // probe is done, so this check can't run against a lock already released.
    if (RangeFree(path, kHeaderLock)) return 1;  // the parent holds it
    probed.Send();
    OpenKeyed g(path, 2);
    LockHeader(*g);  // waits for the parent's release
    // A count of 1 shows that the child works with the header the parent wrote before giving up
    // the lock, not with an older one.
    return keyed_header::UpdateCount(g->header.data()) == 1 ? 0 : 2;
  });
  ASSERT_EQ(probed.Wait(), 'x');
  EndCall(*f);
  EXPECT_EQ(WaitChild(child), 0);
}

TEST_F(LockTest, AChangeByAnotherProcessDropsTheCacheAtTheNextUpdate) {
  OpenKeyed f(path);
  UpdateGuard first(*f);
  // The reference is kept past the end of the call on purpose, so the test can later see whether
  // this buffer still belongs to the file.
  BlockBuffer& cached = ReadBlock(*f, 512, 0xFE);
  first.End();
  EndCall(*f);
  ASSERT_EQ(cached.data[100], 0x01);

  EXPECT_EQ(RunInChild([&] {
              OpenKeyed g(path, 2);
              UpdateGuard guard(*g);
              BlockBuffer& b = ReadBlock(*g, 512, 0xFE);
              b.data[100] = 0x77;
              // A block changed by hand needs two marks: dirty on the buffer that changed and
              // blocksDirty on its FileControl.
              b.dirty = true;
              g->blocksDirty = true;
              guard.End();
              EndCall(*g);
              return 0;
            }),
            0);

  EXPECT_EQ(cached.owner, f->descriptor) << "nothing is dropped before the next update";
  // The child's update raised the count on disk from 0 to 1. Starting an update notices that it
  // differs from the last one seen, empties the cached buffers and remembers 1, so the next read
  // fetches 0x77 from disk.
  BeginUpdate(*f);
  EXPECT_EQ(cached.owner, kOwnerEmpty);
  EXPECT_EQ(f->seenUpdateCount, 1u);
  EXPECT_EQ(ReadBlock(*f, 512, 0xFE).data[100], 0x77);
}

TEST_F(LockTest, TheCacheIsKeptAcrossCallsWhileNobodyChangesTheFile) {
  OpenKeyed f(path);
  UpdateGuard first(*f);
  BlockBuffer& cached = ReadBlock(*f, 512, 0xFE);
  first.End();
  EndCall(*f);
  // Another process reads the file through the store, then changes a byte
  // behind every cache without counting an update.
  EXPECT_EQ(RunInChild([&] {
              OpenKeyed g(path, 2);
              UpdateGuard guard(*g);
              int seen = ReadBlock(*g, 512, 0xFE).data[100];
              guard.End();
              EndCall(*g);
              // Writing straight to the file leaves UpdateCount alone. The disk now holds 0x09,
              // which makes it visible whether the parent's next read comes from the cache or from
              // the file.
              testing::WriteBytes(path, {0x09}, 512 + 100);
              return seen;
            }),
            0x01);
  BeginUpdate(*f);
  BlockBuffer& again = ReadBlock(*f, 512, 0xFE);
  // The same buffer with the old 0x01 proves that the block was not read again. A change made
  // without counting an update therefore goes unnoticed by other processes.
  EXPECT_EQ(&again, &cached);
  EXPECT_EQ(again.data[100], 0x01) << "UpdateCount unchanged: the cached image is trusted";
}

TEST_F(LockTest, HeaderLockIsFreeBetweenCallsOfASharedFile) {
  OpenKeyed f(path);
  UpdateGuard guard(*f);
  BlockBuffer& b = ReadBlock(*f, 512, 0xFE);
  b.data[100] = 0x55;
  b.dirty = true;
  f->blocksDirty = true;
  guard.End();
  // By the time this call returns, the changed block must be on disk and the header lock free. The
  // child checks both: it returns 1 if the lock is still held and 2 if it doesn't read 0x55.
  EndCall(*f);  // the file stays open

  EXPECT_EQ(RunInChild([&] {
              if (!RangeFree(path, kHeaderLock)) return 1;
              OpenKeyed g(path, 2);
              UpdateGuard update(*g);  // would wait if the parent kept the lock
              int seen = ReadBlock(*g, 512, 0xFE).data[100];
              update.End();
              EndCall(*g);
              return seen == 0x55 ? 0 : 2;
            }),
            0);
}

TEST_F(LockTest, AFileHeldExclusivelyKeepsItsHeaderLockBetweenCalls) {
  OpenKeyed f(path);
  // The flag is set before the update so that EndCall sees it and keeps the header lock. The child
  // then returns 0 because the range is taken.
  f->flags |= kFlagHeldExclusively;
  BeginUpdate(*f);
  EndUpdate(*f);
  EndCall(*f);
  EXPECT_EQ(RunInChild([&] { return RangeFree(path, kHeaderLock) ? 1 : 0; }), 0);
}

TEST_F(LockTest, RecordLockHeldByAnotherProcessIsBusyAtOnce) {
  OpenKeyed f(path);
  // A keyed record lock is one byte long whatever the record's size; it stands for the record's
  // address and doesn't cover its data.
  LockRecord(*f, *f.channel, 0x1000);
  EXPECT_EQ(f.channel->lockAddress, 0x1000u);
  EXPECT_EQ(f.channel->lockLength, 1);
  auto tryBoth = [&] {
    OpenKeyed g(path, 2);
    int same = ErrorOf([&] { LockRecord(*g, *g.channel, 0x1000); });
    int other = ErrorOf([&] { LockRecord(*g, *g.channel, 0x2000); });
    // The weights 10 and 20 show which lock misbehaved. The same address must be refused with
    // error 0, and a different one must be granted, for which ErrorOf gives -1.
    return (same == 0 ? 0 : 10) + (other == -1 ? 0 : 20);
  };
  EXPECT_EQ(RunInChild(tryBoth), 0);
  UnlockRecord(*f, *f.channel);
  EXPECT_EQ(f.channel->lockLength, 0);
  // After the release the same address can be locked from another process, so the earlier refusal
  // came from the lock alone.
  EXPECT_EQ(RunInChild([&] {
              OpenKeyed g(path, 2);
              return ErrorOf([&] { LockRecord(*g, *g.channel, 0x1000); }) == -1 ? 0 : 1;
            }),
            0);
}

TEST_F(LockTest, RecordLocksLieWhereTheFormatPutsThem) {
  // `locked` is the byte that must be taken and `free` one that must not be. In the first case
  // they are neighbours, which also shows that the lock is a single byte.
  struct Case {
    uint8_t segmentCount;
    uint32_t address;
    uint64_t locked;
    uint64_t free;
  };
  const Case cases[] = {
      {0, 0x1000, 0x80001000, 0x80001001},
      {0, 0xFFFFFFFF, 0, 0x80000000},                      // address -1: byte 0 of the file
      {255, 0x1000, 0x8000000000001000ull, 0x80001000},   // the 64-bit form
  };
  for (const Case& c : cases) {
    MakeKeyedFile(path, KeyedSpec{.mapBased = true, .segmentCount = c.segmentCount});
    OpenKeyed f(path);
    LockRecord(*f, *f.channel, c.address);
    // The child returns 0 only if both bytes are as expected; 1 means the lock is missing and 2
    // that the other byte is taken.
    EXPECT_EQ(RunInChild([&] { return (RangeFree(path, c.locked) ? 1 : 0) + (RangeFree(path, c.free) ? 0 : 2); }), 0)
        << c.address;
    UnlockRecord(*f, *f.channel);
    // The unlock must work out the same position as the lock did, or the byte would stay taken.
    EXPECT_EQ(RunInChild([&] { return RangeFree(path, c.locked) ? 0 : 1; }), 0) << c.address;
  }
}

TEST_F(LockTest, OptionSixTakesNoOsLocksButHandlesStillConflict) {
  testing::SetOption(kOptionNoSharing, 1);
  OpenKeyed f(path);
  Channel& second = SecondChannel(*f);
  LockRecordChecked(*f, *f.channel, CallOptions{}, 0x1000);
  EXPECT_EQ(ErrorOf([&] { LockRecordChecked(*f, second, CallOptions{}, 0x1000); }), 0);
  EXPECT_EQ(second.lockLength, 0);
  BeginUpdate(*f);
  // The flag is set although no system lock was taken, so code that tests it behaves the same with
  // and without the option. The child confirms that both the record byte and the header byte are
  // free.
  EXPECT_TRUE(f->flags & kFlagHeaderLocked);
  EXPECT_EQ(RunInChild([&] { return (RangeFree(path, 0x80001000) ? 0 : 1) + (RangeFree(path, kHeaderLock) ? 0 : 2); }),
            0);
  UnlockRecord(*f, *f.channel);
  EndCall(*f);
}

TEST_F(LockTest, CheckedLockSeesOtherHandlesBeforeAnySystemCall) {
  OpenKeyed f(path);
  Channel& second = SecondChannel(*f);
  LockRecordChecked(*f, *f.channel, CallOptions{}, 0x1000);
  // Both handles share one descriptor, so only the in-process check can refuse.
  EXPECT_EQ(ErrorOf([&] { LockRecordChecked(*f, second, CallOptions{}, 0x1000); }), 0);
  // Reading without a lock skips the conflict check and also takes nothing, so the second handle
  // can go on while the first keeps its lock.
  EXPECT_EQ(ErrorOf([&] { LockRecordChecked(*f, second, CallOptions{kReadWithoutLock}, 0x1000); }), -1);
  EXPECT_EQ(second.lockLength, 0) << "read without lock takes none";

  // Moving to another address releases the old lock.
  LockRecordChecked(*f, *f.channel, CallOptions{}, 0x2000);
  EXPECT_EQ(f.channel->lockAddress, 0x2000u);
  // The first handle has moved to 0x2000, so the second now gets 0x1000. It keeps that lock until
  // it is released at the end of the test.
  EXPECT_EQ(ErrorOf([&] { LockRecordChecked(*f, second, CallOptions{}, 0x1000); }), -1);
  EXPECT_EQ(RunInChild([&] { return RangeFree(path, 0x80002000) ? 1 : 0; }), 0);

  // Option bit 1 releases the previous lock first, then locks again.
  LockRecordChecked(*f, *f.channel, CallOptions{kReleasePreviousLock}, 0x2000);
  EXPECT_EQ(f.channel->lockLength, 1);
  UnlockRecord(*f, second);
  UnlockRecord(*f, *f.channel);
}

TEST_F(LockTest, FileOpenForExclusiveUseTakesNoRecordLocks) {
  OpenKeyed f(path);
  f->flags |= kFlagExclusiveUse;
  LockRecordChecked(*f, *f.channel, CallOptions{}, 0x1000);
  EXPECT_EQ(f.channel->lockLength, 0);
  // The checked form does nothing under exclusive use. The direct form still notes a lock in the
  // channel, but the child finds the byte free, so no system lock was taken.
  LockRecord(*f, *f.channel, 0x1000);
  EXPECT_EQ(f.channel->lockLength, 1);
  EXPECT_EQ(RunInChild([&] { return RangeFree(path, 0x80001000) ? 0 : 1; }), 0);
  UnlockRecord(*f, *f.channel);
}

TEST(RangeInUse, OverlapTable) {
  FileControl file;
  Channel& self = ChannelTable()[0];
  Channel& holder = ChannelTable()[1];
  self = Channel{}, holder = Channel{};
  self.file = holder.file = &file;
  holder.lockAddress = 100, holder.lockLength = 10;
  struct Case {
    uint32_t offset;
    int32_t length;
    bool expected;
  };
  // The holder covers 100 to 109. A range of 5 from 95 ends at 99 and is clear, while 6 from 95
  // reaches 100 and conflicts; 110 is the first free byte after it. Ranges that enclose the lock
  // or lie inside it conflict as well.
  for (Case c : {Case{95, 5, false}, Case{95, 6, true}, Case{100, 1, true}, Case{109, 1, true},
                 Case{110, 5, false}, Case{90, 30, true}, Case{102, 2, true}}) {
    EXPECT_EQ(RangeInUse(file, &self, c.offset, c.length), c.expected) << c.offset << "+" << c.length;
  }
  EXPECT_FALSE(RangeInUse(file, &holder, 100, 1)) << "a handle never conflicts with itself";
  // A length of -1 marks a lock that covers no bytes, so it must not match a range even though its
  // address does.
  holder.lockLength = -1;
  EXPECT_FALSE(RangeInUse(file, &self, 100, 1)) << "a lock without OS bytes covers nothing";
  FileControl other;
  holder.lockLength = 10;
  EXPECT_FALSE(RangeInUse(other, &self, 100, 1)) << "other files' handles do not count";
  // Both slots point at a FileControl on this test's stack, so they are cleared before it goes
  // away.
  self = Channel{}, holder = Channel{};
}

// Records of an indexed file: 100 bytes each from offset 512.
class LockedIoTest : public LockTest {
 protected:
  // Replaces the keyed file of the base class with an indexed one under the same path.
  void SetUp() override {
    testing::ResetSettings();
    std::vector<uint8_t> bytes(512 + 3 * 100, 0);
    std::memcpy(bytes.data(), "[Dqeind]", 8);
    testing::Be16(bytes, 8, 100);
    testing::Be32(bytes, 14, 3);
    // The fill depends on the offset, not on the record number: byte 512 holds 512 / 100 = 5.
    // Record 0 therefore starts with 5 and changes to 6 at offset 600.
    for (size_t i = 512; i < bytes.size(); ++i) bytes[i] = uint8_t(i / 100);
    testing::WriteBytes(path, bytes);
  }
  // Two handles on one FileControl without any record geometry. The locked reads and writes get
  // offset and length as arguments, so the record length needn't be set.
  struct Indexed {
    FileControl file;
    Channel& a = ChannelTable()[0];
    Channel& b = ChannelTable()[1];
    explicit Indexed(const std::string& path) {
      file.descriptor = platform::OpenFile(path.c_str(), platform::Access::kReadWrite, platform::Share::kFull);
      file.fileType = kKindIndexed;
      file.path = path;
      a = Channel{}, b = Channel{};
      a.handle = 1000, b.handle = 1001;
      a.file = b.file = &file;
      file.channel = &a;
    }
    ~Indexed() {
      a = Channel{}, b = Channel{};
      platform::CloseFile(file.descriptor);
    }
  };
};

TEST_F(LockedIoTest, ReadAndLockThenWriteReplacesTheRecordAndReleasesTheLock) {
  Indexed x(path);
  uint8_t record[100];
  // This option does more than release an earlier lock: the read also locks the range it reads,
  // here the 100 bytes from 512, and keeps it afterwards.
  EXPECT_EQ(ReadLocked(x.file, x.a, CallOptions{kReleasePreviousLock}, 512, record, 100), 100);
  EXPECT_EQ(record[0], 5);
  EXPECT_EQ(x.a.lockAddress, 512u);
  EXPECT_EQ(x.a.lockLength, 100);

  EXPECT_EQ(ErrorOf([&] { ReadLocked(x.file, x.b, CallOptions{}, 512, record, 100); }), 0);
  // The range 560 to 659 overlaps the locked 512 to 611, so it is refused although it starts
  // elsewhere. The record from 612 on only touches the lock and can be read.
  EXPECT_EQ(ErrorOf([&] { ReadLocked(x.file, x.b, CallOptions{}, 560, record, 100); }), 0);
  EXPECT_EQ(ReadLocked(x.file, x.b, CallOptions{kReadWithoutLock}, 512, record, 100), 100);
  EXPECT_EQ(ReadLocked(x.file, x.b, CallOptions{}, 612, record, 100), 100);
  EXPECT_EQ(x.b.lockLength, 0) << "a read without option bit 1 takes no lock";
  EXPECT_EQ(ErrorOf([&] { WriteLocked(x.file, x.b, 512, record, 100); }), 0)
      << "another handle's record lock stops a write in this process too";

  EXPECT_EQ(RunInChild([&] {
              Indexed y(path);
              uint8_t r[100] = {};
              int read = ErrorOf([&] { ReadLocked(y.file, y.a, CallOptions{kReleasePreviousLock}, 512, r, 100); });
              int write = ErrorOf([&] { WriteLocked(y.file, y.a, 560, r, 100); });
              // Record 2 starts at 712, clear of the parent's lock, so this write must go through
              // while the two before it are refused.
              int elsewhere = ErrorOf([&] { WriteLocked(y.file, y.a, 712, r, 100); });
              return (read == 0 ? 0 : 1) + (write == 0 ? 0 : 2) + (elsewhere == -1 ? 0 : 4);
            }),
            0);

  std::memset(record, 0xAB, sizeof record);
  // The owner's own lock doesn't stop its write. The write then releases it, which is why the
  // second handle can lock the same record next.
  EXPECT_EQ(WriteLocked(x.file, x.a, 512, record, 100), 100);
  EXPECT_EQ(x.a.lockLength, 0);
  EXPECT_EQ(testing::ReadBytes(path, 512, 1)[0], 0xAB);
  EXPECT_EQ(ReadLocked(x.file, x.b, CallOptions{kReleasePreviousLock}, 512, record, 100), 100);
  EXPECT_EQ(RunInChild([&] { return RangeFree(path, 0x80000000 | 512, 100) ? 1 : 0; }), 0);
  UnlockRecord(x.file, x.b);
}

TEST_F(LockedIoTest, ReadAtTheEndReleasesTheLockAndMovingOnReleasesItToo) {
  Indexed x(path);
  uint8_t record[100];
  ReadLocked(x.file, x.a, CallOptions{kReleasePreviousLock}, 512, record, 100);
  // The file is only 812 bytes long, so the read at 2000 returns 0. Neither the new range nor the
  // earlier lock at 512 remains.
  EXPECT_EQ(ReadLocked(x.file, x.a, CallOptions{kReleasePreviousLock}, 2000, record, 100), 0);
  EXPECT_EQ(x.a.lockLength, 0);
  ReadLocked(x.file, x.a, CallOptions{kReleasePreviousLock}, 512, record, 100);
  // The offset is the same but the length is 50 instead of 100, so the old lock doesn't match this
  // range and is given up; reading without a lock puts none in its place.
  ReadLocked(x.file, x.a, CallOptions{kReadWithoutLock}, 512, record, 50);
  EXPECT_EQ(x.a.lockLength, 0) << "a lock of another length is released";
  EXPECT_EQ(RunInChild([&] { return RangeFree(path, 0x80000000 | 512, 100) ? 0 : 1; }), 0);
}

TEST_F(LockedIoTest, FixedRecordKeyedFilesKeepTheirOneByteRecordLock) {
  MakeKeyedFile(path, KeyedSpec{.endOfFile = 2048}, {{1024, std::vector<uint8_t>(113, 7)}});
  OpenKeyed f(path);
  LockRecord(*f, *f.channel, 1024);
  uint8_t record[113];
  // The read covers 113 bytes while the lock has a length of 1. In an indexed file such a mismatch
  // would release the lock, but here it has to survive until the write that replaces the record.
  EXPECT_EQ(ReadLocked(*f, *f.channel, CallOptions{kReadWithoutLock}, 1024, record, 113), 113);
  EXPECT_EQ(f.channel->lockLength, 1) << "the record's one-byte lock stays";
  EXPECT_EQ(WriteLocked(*f, *f.channel, 1024, record, 113), 113);
  EXPECT_EQ(f.channel->lockLength, 0);
}

}  // namespace
}  // namespace velk::store
