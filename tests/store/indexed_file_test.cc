// Indexed files: record I/O by record number, growth with zero records,
// record locks between handles and processes, record limits and seeks, on
// files built byte by byte from the documented layout.
#include "store/indexed_file.h"

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/call_options.h"
#include "store_test_support.h"

namespace velk::store {
namespace {

using testing::ErrorOf;
using testing::Got;
using testing::RangeFree;
using testing::ReadBe32;
using testing::ReadBytes;
using testing::RunInChild;
using testing::Signal;
using testing::StartChild;
using testing::TempDir;
using testing::WaitChild;
using testing::WriteBytes;

// Option 0 respects the locks of other handles but leaves none behind, 1 reads straight through
// them, and 2 keeps a lock on the record it reads and stays there instead of moving to the next
// one.
constexpr CallOptions kPlainRead{0};
constexpr CallOptions kNoLockRead{1};
constexpr CallOptions kReadAndLock{2};
// Growth locks 246 bytes from here. The range is 0x80000000 plus 10 up to 0x800000FF, so it
// mirrors header bytes 10 to 255, which include the limit at 10 and the count at 14.
constexpr uint64_t kHeaderRegion = 0x8000000A;

// A limit of 0 means no limit. recordCount is only what the header claims; MakeIndexedFile takes
// the number of records it really writes separately, so a test can make the two disagree.
struct IndexedFixture {
  int recordLength = 100;
  int32_t maxRecords = 0;
  int32_t recordCount = 0;
};

// The 512 header bytes of an indexed file, written at the documented offsets.
std::vector<uint8_t> IndexedHeaderBytes(const IndexedFixture& s) {
  std::vector<uint8_t> h(512, 0);
  std::memcpy(h.data(), "[Dqeind]", 8);
  // Both helpers store big-endian, which is the order the OpenIndexed constructor decodes. All
  // bytes not set here stay 0.
  testing::Be16(h, 8, uint32_t(s.recordLength));
  testing::Be32(h, 10, uint32_t(s.maxRecords));
  testing::Be32(h, 14, uint32_t(s.recordCount));
  return h;
}

std::vector<uint8_t> Record(int length, uint8_t fill) { return std::vector<uint8_t>(size_t(length), fill); }

// A header followed by `count` records, record n filled with n + 1.
void MakeIndexedFile(const std::string& path, const IndexedFixture& fixture, int count) {
  std::vector<uint8_t> bytes = IndexedHeaderBytes(fixture);
  for (int n = 0; n < count; ++n) {
    // The fill starts at 1 so that, for the small counts used here, a written record can't be
    // mistaken for a zero record added by growth.
    std::vector<uint8_t> r = Record(fixture.recordLength, uint8_t(n + 1));
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  WriteBytes(path, bytes);
}

// An indexed file as the open leaves it: one FileControl, a handle at record 0.
struct OpenIndexed {
  FileControl file;
  Channel* channel = nullptr;

  // Builds the FileControl by hand from the header, without going through the real open. Child
  // processes pass index 2 or higher, so their handle doesn't overwrite the slots they inherited
  // from the parent in the channel table.
  explicit OpenIndexed(const std::string& path, int channelIndex = 0) {
    int fd = platform::OpenFile(path.c_str(), platform::Access::kReadWrite, platform::Share::kFull);
    // A negative result is made positive and raised by 256, so a return of -2 is thrown as error
    // 258.
    if (fd < 0) throw Error(-fd + 256);
    // The zero fill matters for files shorter than 256 bytes: what the read can't supply counts as
    // zero, so such a file can still be opened and its length set by the test.
    uint8_t h[256] = {};
    platform::ReadAt(fd, h, sizeof h, 0);
    file.descriptor = fd;
    file.path = path;
    file.fileType = kKindIndexed;
    file.recordLength = h[8] << 8 | h[9];
    file.recordLimit = int32_t(ReadBe32(h + 10));
    file.recordCount = int32_t(ReadBe32(h + 14));
    // This must come after recordLength is set, because AddChannel sizes the record buffer from
    // it.
    channel = &AddChannel(channelIndex);
    file.channel = channel;
  }
  // Resets the slot before use, so no position or lock survives from an earlier holder. The new
  // handle doesn't become file.channel; a caller that wants it current sets that itself.
  Channel& AddChannel(int index) {
    Channel& c = ChannelTable()[index];
    c = Channel{};
    c.handle = 1000 + index;
    c.file = &file;
    ++file.handleCount;  // as the open counts every handle of the file
    c.recordImage.assign(size_t(file.recordLength), 0);
    c.byteOffset = 512;
    return c;
  }
  ~OpenIndexed() {
    // The channel table outlives this object. Any slot still pointing at the file would dangle
    // after destruction, so all its handles are cleared, including those added later by a test.
    for (Channel& c : ChannelTable()) {
      if (c.file == &file) c = Channel{};
    }
    if (file.descriptor >= 0) platform::CloseFile(file.descriptor);
  }
  // Puts `bytes` into the record buffer as a write call does.
  void Place(const std::vector<uint8_t>& bytes) {
    // `bytes` may be shorter than a record but must not be longer, since the buffer holds exactly
    // recordLength bytes. imageLength tells the write how many of them count.
    std::memcpy(channel->recordImage.data(), bytes.data(), bytes.size());
    channel->imageLength = int32_t(bytes.size());
  }
  void Write(const std::vector<uint8_t>& bytes) {
    Place(bytes);
    WriteIndexed(file, *channel);
  }
  // The record number counts from zero. Got turns a refused seek into an error, so the write never
  // runs at the old position.
  void WriteAt(int32_t number, const std::vector<uint8_t>& bytes) {
    Got(SeekIndexed(file, *channel, number, false));
    Write(bytes);
  }
  std::vector<uint8_t> Read(const CallOptions& options = kPlainRead) {
    // Only the bytes the read reports are copied, so a read of the wrong length shows up as a
    // vector of the wrong size.
    int32_t count = Got(ReadIndexed(file, *channel, options));
    return std::vector<uint8_t>(channel->recordImage.begin(), channel->recordImage.begin() + count);
  }
};

class IndexedFileTest : public ::testing::Test {
 protected:
  // Options are shared by the whole process, so they are reset before each test; otherwise one
  // switched on or off by an earlier test would still apply.
  void SetUp() override { testing::ResetSettings(); }
  // Reads the header from disk rather than the FileControl, so tests can tell the stored count
  // from the one held in memory.
  int32_t RecordCountOnDisk() { return int32_t(ReadBe32(ReadBytes(path, 14, 4).data())); }
  uint64_t FileLength() { return std::filesystem::file_size(path); }
  TempDir dir;
  // Must be declared after dir, because members are initialised in order of declaration and this
  // one calls dir.File.
  std::string path = dir.File("LEDGER");
};

TEST_F(IndexedFileTest, WritingPastTheEndFillsTheGapWithZeroRecords) {
  MakeIndexedFile(path, {}, 0);
  OpenIndexed f(path);
  f.WriteAt(10, Record(100, 0xAB));
  // Record numbers start at 0, so writing record 10 makes the count 11. Records 0 to 9 are the
  // 1000 zero bytes from 512, and the new record starts at 1512.
  EXPECT_EQ(RecordCountOnDisk(), 11);
  EXPECT_EQ(f.file.recordCount, 11);
  EXPECT_EQ(FileLength(), 512u + 1100u);
  EXPECT_EQ(ReadBytes(path, 512, 1000), Record(1000, 0));
  EXPECT_EQ(ReadBytes(path, 1512, 100), Record(100, 0xAB));
  EXPECT_EQ(f.channel->currentIndex, 11);
  EXPECT_EQ(f.channel->byteOffset, 512 + 1100);
  EXPECT_EQ(f.channel->imageLength, 0) << "the buffer is empty after the write";
  EXPECT_EQ(f.channel->lockLength, 0) << "the write's lock is released";
  EXPECT_TRUE(RangeFree(path, kHeaderRegion, 246));
}

TEST_F(IndexedFileTest, ZeroRecordsCoverOldBytesBeyondTheRecordCount) {
  // Bytes beyond RecordCount (left by an earlier life of the file) are
  // replaced by zero records when the file grows over them.
  MakeIndexedFile(path, {.recordLength = 8, .recordCount = 1}, 4);
  OpenIndexed f(path);
  // The count says 1 although four records are on disk. Growth therefore zeroes records 1 and 2,
  // and the two bytes given for record 3 are padded to its full 8.
  f.WriteAt(3, {9, 9});
  EXPECT_EQ(ReadBytes(path, 512, 32),
            (std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                  0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 0, 0, 0, 0, 0, 0}))
      << "record 0 kept, 1 and 2 zero, record 3 padded with zeros";
  EXPECT_EQ(RecordCountOnDisk(), 4);
}

TEST_F(IndexedFileTest, WritesInsideTheFileLeaveTheHeaderAlone) {
  MakeIndexedFile(path, {.recordLength = 4, .recordCount = 3}, 3);
  OpenIndexed f(path);
  const std::vector<uint8_t> before = ReadBytes(path, 0, 512);
  // Record 1 is below the count of 3, so nothing grows and only bytes 516 to 519 may change.
  f.WriteAt(1, {7, 7, 7, 7});
  EXPECT_EQ(ReadBytes(path, 0, 512), before);
  EXPECT_EQ(ReadBytes(path, 512, 12), (std::vector<uint8_t>{1, 1, 1, 1, 7, 7, 7, 7, 3, 3, 3, 3}));
}

TEST_F(IndexedFileTest, SequentialReadsAdvanceAndStopAtTheEnd) {
  MakeIndexedFile(path, {.recordLength = 4, .recordCount = 3}, 3);
  OpenIndexed f(path);
  for (uint8_t n = 0; n < 3; ++n) {
    EXPECT_EQ(f.Read(), Record(4, n + 1));
    EXPECT_EQ(f.channel->currentIndex, n + 1);
    EXPECT_EQ(f.channel->byteOffset, 512 + 4 * (n + 1));
  }
  // The failing read asks for a lock on purpose, so that the check below shows no lock is left
  // behind by a read that finds nothing.
  EXPECT_EQ(ErrorOf([&] { f.Read(kReadAndLock); }), 2);
  EXPECT_EQ(f.channel->currentIndex, 3) << "a failed read does not move";
  EXPECT_EQ(f.channel->lockLength, 0) << "nothing to lock past the end";
  // Without a record limit a seek may go past the last record; it is the read that then reports
  // the end.
  Got(SeekIndexed(f.file, *f.channel, 5, false));
  EXPECT_EQ(ErrorOf([&] { f.Read(); }), 2);
}

TEST_F(IndexedFileTest, AShortLastRecordIsEndOfFile) {
  MakeIndexedFile(path, {.recordLength = 4, .recordCount = 2}, 1);
  // The file ends at byte 518 while record 1 would need bytes 516 to 519. The count of 2 allows
  // the read, so it is the missing bytes that make it fail.
  WriteBytes(path, {5, 5}, 516);  // half of record 1
  OpenIndexed f(path);
  f.Read();
  EXPECT_EQ(ErrorOf([&] { f.Read(); }), 2);
}

TEST_F(IndexedFileTest, ReadAndLockThenWriteReplacesTheSameRecord) {
  MakeIndexedFile(path, {.recordLength = 4, .recordCount = 3}, 3);
  OpenIndexed f(path);
  Got(SeekIndexed(f.file, *f.channel, 1, false));
  EXPECT_EQ(f.Read(kReadAndLock), Record(4, 2));
  EXPECT_EQ(f.channel->currentIndex, 1) << "a locked read stays on its record";
  // Record 1 starts at 512 + 1 x 4 = 516. The channel keeps this plain file offset, while the
  // system lock lies at the same offset with 0x80000000 added.
  EXPECT_EQ(f.channel->lockAddress, 516u);
  EXPECT_EQ(f.channel->lockLength, 4);
  // The probe runs in a child process, so it tests the range as a competitor would. It returns 0
  // when the range is taken.
  EXPECT_EQ(RunInChild([&] { return RangeFree(path, 0x80000000u | 516, 4) ? 1 : 0; }), 0);
  // The locked read did not move, so this write lands on record 1 again. It then releases the lock
  // and moves on to record 2.
  f.Write({8, 8, 8, 8});
  EXPECT_EQ(ReadBytes(path, 516, 4), Record(4, 8));
  EXPECT_EQ(f.channel->lockLength, 0);
  EXPECT_EQ(f.channel->currentIndex, 2);
  EXPECT_TRUE(RangeFree(path, 0x80000000u | 516, 4));
}

TEST_F(IndexedFileTest, ReadWithoutLockThenWriteWritesTheNextRecord) {
  MakeIndexedFile(path, {.recordLength = 4, .recordCount = 3}, 3);
  OpenIndexed f(path);
  Got(SeekIndexed(f.file, *f.channel, 1, false));
  // Without a lock the read moves on to record 2, so the following write replaces record 2 and not
  // the one just read.
  f.Read();
  f.Write({8, 8, 8, 8});
  EXPECT_EQ(ReadBytes(path, 512, 12), (std::vector<uint8_t>{1, 1, 1, 1, 2, 2, 2, 2, 8, 8, 8, 8}));
}

TEST_F(IndexedFileTest, ALockOfAnotherHandleIsBusyUnlessTheReadIgnoresLocks) {
  MakeIndexedFile(path, {.recordLength = 4, .recordCount = 3}, 3);
  OpenIndexed f(path);
  Channel& other = f.AddChannel(1);
  f.file.channel = &other;
  // Only currentIndex is set and byteOffset still says 512. The conflict on record 1 below thus
  // relies on the read taking its place from currentIndex.
  other.currentIndex = 1;
  Got(ReadIndexed(f.file, other, kReadAndLock));
  f.file.channel = f.channel;
  Got(SeekIndexed(f.file, *f.channel, 1, false));
  EXPECT_EQ(ErrorOf([&] { f.Read(kPlainRead); }), 0);
  EXPECT_EQ(ErrorOf([&] { f.Read(kReadAndLock); }), 0);
  EXPECT_EQ(ErrorOf([&] { f.Write({1}); }), 0);
  Got(SeekIndexed(f.file, *f.channel, 1, false));
  // This read passes the lock and advances to record 2, whose fill is 3; the plain read after it
  // is therefore outside the locked range.
  EXPECT_EQ(f.Read(kNoLockRead), Record(4, 2));
  EXPECT_EQ(f.Read(), Record(4, 3)) << "records not locked by the other handle read normally";
}

TEST_F(IndexedFileTest, ALockOfAnotherProcessIsBusyAtOnce) {
  MakeIndexedFile(path, {.recordLength = 4, .recordCount = 3}, 3);
  OpenIndexed f(path);
  f.Read(kReadAndLock);
  EXPECT_EQ(RunInChild([&] {
              OpenIndexed g(path, 2);
              // The child starts at record 0, which the parent has locked. Both calls must fail at
              // once with error 0, and after the seek the write to record 1 must succeed, for
              // which ErrorOf gives -1.
              const int read = ErrorOf([&] { g.Read(kReadAndLock); });
              const int write = ErrorOf([&] { g.Write({1}); });
              Got(SeekIndexed(g.file, *g.channel, 1, false));
              const int other = ErrorOf([&] { g.Write({1}); });
              // Each failed expectation adds its own bit, so an exit code of 5 would mean that the
              // read and the write to record 1 both went wrong.
              return (read == 0 ? 0 : 1) + (write == 0 ? 0 : 2) + (other == -1 ? 0 : 4);
            }),
            0);
}

TEST_F(IndexedFileTest, ARecordWrittenByAnotherProcessCanBeReadAndRaisesTheCount) {
  MakeIndexedFile(path, {.recordLength = 4, .recordCount = 3}, 3);
  OpenIndexed f(path);
  Got(SeekIndexed(f.file, *f.channel, 5, false));
  // The failed read leaves the position at 5, so the read after the child's write tries the same
  // record again without another seek.
  EXPECT_EQ(ErrorOf([&] { f.Read(); }), 2);
  EXPECT_EQ(RunInChild([&] {
              OpenIndexed g(path, 2);
              g.WriteAt(5, {6, 6, 6, 6});
              return g.file.recordCount;
            }),
            6);
  EXPECT_EQ(f.file.recordCount, 3);
  // The count in memory is still 3 here. Record 5 is found on disk all the same, and the read
  // raises the count to 5 + 1 = 6.
  EXPECT_EQ(f.Read(), Record(4, 6));
  EXPECT_EQ(f.file.recordCount, 6);
  EXPECT_EQ(RecordCountOnDisk(), 6);
}

TEST_F(IndexedFileTest, GrowingStartsFromTheCountOnDiskSoAnotherProcesssRecordSurvives) {
  // This process last saw 3 records; another one appends record 5 meanwhile.
  // Growing to record 10 must keep record 5 and end with RecordCount 11.
  MakeIndexedFile(path, {.recordLength = 4, .recordCount = 3}, 3);
  OpenIndexed f(path);
  EXPECT_EQ(RunInChild([&] {
              OpenIndexed g(path, 2);
              g.WriteAt(5, {6, 6, 6, 6});
              return 0;
            }),
            0);
  f.WriteAt(10, {9, 9, 9, 9});
  EXPECT_EQ(ReadBytes(path, 512 + 5 * 4, 4), Record(4, 6));
  // Records 3 and 4 were zeroed by the child's growth from 3. The parent starts from the stored
  // count of 6, so it zeroes records 6 to 9 only; starting from its own 3 would wipe record 5.
  EXPECT_EQ(ReadBytes(path, 512 + 3 * 4, 8), Record(8, 0));
  EXPECT_EQ(ReadBytes(path, 512 + 6 * 4, 16), Record(16, 0));
  EXPECT_EQ(RecordCountOnDisk(), 11);
}

TEST_F(IndexedFileTest, ProcessesAppendingAtOnceAllSeeTheFinalCount) {
  MakeIndexedFile(path, {.recordLength = 4}, 0);
  constexpr int kChildren = 4, kEach = 25;
  std::vector<pid_t> children;
  Signal go;
  for (int c = 0; c < kChildren; ++c) {
    children.push_back(StartChild([&, c] {
      OpenIndexed g(path, 2 + c);
      go.Wait();
      // The record numbers interleave: child 2 writes 2, 6, 10 and so on up to 98. Neighbouring
      // records belong to different processes, so a growth that started from a stale count could
      // zero a record already written.
      for (int i = 0; i < kEach; ++i) g.WriteAt(i * kChildren + c, Record(4, uint8_t(c + 1)));
      return 0;
    }));
  }
  // Each child waits once on the shared signal, so one is sent for each of them.
  for (int c = 0; c < kChildren; ++c) go.Send();
  for (pid_t child : children) EXPECT_EQ(WaitChild(child), 0);
  EXPECT_EQ(RecordCountOnDisk(), kChildren * kEach);
  std::vector<uint8_t> records = ReadBytes(path, 512, kChildren * kEach * 4);
  for (int n = 0; n < kChildren * kEach; ++n) {
    // Record n was written by child n % 4 with that number plus 1; record 6 must hold 3. A 0 here
    // would mean a record lost to another process's growth.
    EXPECT_EQ(records[size_t(n) * 4], uint8_t(n % kChildren + 1)) << "record " << n;
  }
}

TEST_F(IndexedFileTest, TheRecordLimitStopsWritesOnlyWithOptionZeroOff) {
  MakeIndexedFile(path, {.recordLength = 4, .maxRecords = 50}, 0);
  OpenIndexed f(path);
  EXPECT_EQ(ErrorOf([&] { Got(SeekIndexed(f.file, *f.channel, 60, false)); }), 2);
  // With a limit of 50 the valid numbers are 0 to 49, so 50 itself is refused.
  EXPECT_EQ(ErrorOf([&] { Got(SeekIndexed(f.file, *f.channel, 50, false)); }), 2);
  EXPECT_EQ(f.channel->currentIndex, 0) << "a refused seek does not move";
  Got(SeekIndexed(f.file, *f.channel, 49, false));
  EXPECT_EQ(f.channel->currentIndex, 49);

  // The position is set directly because a seek to 60 would be refused. With the option at its
  // reset value the write ignores the limit and raises the count to 61.
  f.channel->currentIndex = 60;  // reached by sequential writes past the limit
  f.Write({1});
  EXPECT_EQ(RecordCountOnDisk(), 61);
  // With the option at 0 the write itself checks the limit. Record 50 is now refused even though
  // it lies below the stored count of 61, while 49 still passes.
  testing::SetOption(kOptionGrowPastMaximum, 0);
  f.channel->currentIndex = 50;
  EXPECT_EQ(ErrorOf([&] { f.Write({1}); }), 2);
  Got(SeekIndexed(f.file, *f.channel, 49, false));
  f.Write({2});
  EXPECT_EQ(ReadBytes(path, 512 + 49 * 4, 1), std::vector<uint8_t>{2});
}

TEST_F(IndexedFileTest, SeekCountsFromOneWhenAsked) {
  MakeIndexedFile(path, {.recordLength = 4, .maxRecords = 10}, 10);
  OpenIndexed f(path);
  // Counting from one, 10 means index 9 at offset 512 + 9 x 4 = 548. Number 11 becomes index 10,
  // which equals the limit, and 0 becomes -1; both are refused.
  Got(SeekIndexed(f.file, *f.channel, 10, true));
  EXPECT_EQ(f.channel->currentIndex, 9);
  EXPECT_EQ(f.channel->byteOffset, 512 + 36);
  EXPECT_EQ(ErrorOf([&] { Got(SeekIndexed(f.file, *f.channel, 11, true)); }), 2);
  EXPECT_EQ(ErrorOf([&] { Got(SeekIndexed(f.file, *f.channel, 0, true)); }), 2);
  EXPECT_EQ(ErrorOf([&] { Got(SeekIndexed(f.file, *f.channel, -1, false)); }), 2);
}

TEST_F(IndexedFileTest, CheckedPositionIsBoundedByTheLimitElseByTheCount) {
  struct Case {
    int32_t limit, count, current;
    // Error 2 is stored as -3. The encoding keeps errors negative, so they can't be confused with
    // a position, which is 0 or more.
    int expected;  // the position, or -(error number) - 1
  };
  // With a limit of 0 the count decides: position 2 of 3 passes and 3 does not. With a limit of 10
  // the count is ignored both ways, so 9 passes with only 3 records and 11 fails even with 12.
  const Case cases[] = {
      {0, 3, 2, 2}, {0, 3, 3, -3}, {0, 0, 0, -3}, {10, 3, 9, 9}, {10, 3, 10, -3}, {10, 12, 11, -3},
  };
  for (const Case& c : cases) {
    FileControl file;
    file.fileType = kKindIndexed;
    file.recordLimit = c.limit;
    file.recordCount = c.count;
    Channel channel;
    channel.currentIndex = c.current;
    int result = -1;
    int error = ErrorOf([&] { result = Got(CheckIndexedPosition(file, channel)); });
    EXPECT_EQ(error == -1 ? result : -error - 1, c.expected) << c.limit << " " << c.count << " " << c.current;
  }
}

TEST_F(IndexedFileTest, OptionSixTakesNoOsLocksForRecordsOrGrowth) {
  // Another process holds the header region and record 0's range; with
  // option 6 this process neither waits for nor tests them.
  MakeIndexedFile(path, {.recordLength = 4, .recordCount = 1}, 1);
  Signal held, done;
  pid_t child = StartChild([&] {
    int fd = platform::OpenFile(path.c_str(), platform::Access::kReadWrite, platform::Share::kFull);
    // 0x80000200 is 0x80000000 plus 512, the lock range of record 0 with its 4 bytes. Together
    // with the header region it covers what the locked read and the growth below would otherwise
    // lock.
    if (platform::LockRange(fd, kHeaderRegion, 246, platform::LockWait::kFailAtOnce) != platform::LockOutcome::kLocked ||
        platform::LockRange(fd, 0x80000200u, 4, platform::LockWait::kFailAtOnce) != platform::LockOutcome::kLocked) {
      return 1;
    }
    held.Send();
    done.Wait();
    return 0;
  });
  ASSERT_EQ(held.Wait(), 'x');
  testing::SetOption(kOptionNoSharing, 1);
  OpenIndexed f(path);
  EXPECT_EQ(f.Read(kReadAndLock), Record(4, 1));
  EXPECT_EQ(f.channel->lockLength, 4) << "the handle's lock is still kept in its channel";
  f.Write({2});
  f.WriteAt(5, {3});
  EXPECT_EQ(RecordCountOnDisk(), 6);
  // The child holds both ranges until this signal, so all the reads and writes above ran while
  // they were taken.
  done.Send();
  EXPECT_EQ(WaitChild(child), 0);
}

TEST_F(IndexedFileTest, AHeaderThatCannotBeReadWhileGrowingIsError2AndFreesTheRegion) {
  WriteBytes(path, std::vector<uint8_t>(100, 0));
  OpenIndexed f(path);
  // The 100 zero bytes give a record length of 0, so the length and the buffer are set by hand.
  // The count is 0 too, which makes a write to record 0 grow the file and so read the header.
  f.file.recordLength = 4;
  f.channel->recordImage.assign(4, 0);
  EXPECT_EQ(ErrorOf([&] { f.Write({1}); }), 2);
  EXPECT_TRUE(RangeFree(path, kHeaderRegion, 246));
}

TEST_F(IndexedFileTest, ZeroRecordsThatCannotBeWrittenAreDiscFull) {
  MakeIndexedFile(path, {.recordLength = 4}, 0);
  // The size limit and the signal setting apply to the whole process, and a lowered hard limit
  // can't normally be raised again, so the test runs in a child.
  EXPECT_EQ(RunInChild([&] {
              // By default SIGXFSZ ends the process. When it is ignored, a write beyond the limit
              // fails instead and the store can report it.
              signal(SIGXFSZ, SIG_IGN);
              rlimit limit{4096, 4096};
              setrlimit(RLIMIT_FSIZE, &limit);
              OpenIndexed g(path, 2);
              // Growing to record 2000 needs 512 + 2001 x 4 = 8516 bytes, more than the 4096
              // allowed, so the zero records already fail. The header region must be free again
              // after that.
              const int error = ErrorOf([&] { g.WriteAt(2000, {1}); });
              return error == 16 && RangeFree(path, kHeaderRegion, 246) ? 0 : 1;
            }),
            0);
}

TEST_F(IndexedFileTest, RecordsWhoseOffsetPassesFourGigabytesAreRefused) {
  MakeIndexedFile(path, {.recordLength = 60000}, 0);
  OpenIndexed f(path);
  // The record starts at 4,294,920,512, which is still below 2^32; only its end passes the bound.
  // A check of the start alone would let it through.
  f.channel->currentIndex = 71582;  // 512 + 71582 x 60000 + 60000 > 2^32
  EXPECT_EQ(ErrorOf([&] { f.Write({1}); }), 2);
  EXPECT_EQ(ErrorOf([&] { f.Read(); }), 2);
  // The length is unchanged, so the refusal comes before growth has written any zero records.
  EXPECT_EQ(FileLength(), 512u);
}

}  // namespace
}  // namespace velk::store
