// The record access and update calls on a local indexed file, through the C
// interface, in single-threaded and multithreaded mode.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "store/channel.h"
#include "store/file_control.h"
#include "tests/core/local_file_support.h"
#include "velk.h"

namespace {

using velk::testing::FileBytes;
using velk::testing::MakeIndexedFile;

// Plants the file control and the handle directly instead of calling VelkOpen, so that a test can
// choose the record limit and the channel flags, put a second handle on the same file, and look at
// the channel's lock and index fields after a call.
class IndexedCalls : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_EQ(VelkLibInit(GetParam()), 1);
    service_ = velk::testing::CreateLocalService();
  }
  // Makes the file and a handle on it: records of 4 bytes, `count` of them.
  int Open(int32_t count, int32_t maxRecords = 0, uint32_t channelFlags = 0) {
    // Each record is filled with its own number, counted from 1: three records give
    // 1,1,1,1,2,2,2,2,3,3,3,3 from offset 512, and the byte checks below rely on that.
    MakeIndexedFile(path_, 4, maxRecords, count);
    file_ = velk::testing::PlantIndexedFile(path_);
    return velk::testing::PlantIndexedHandle(0, service_, file_, channelFlags);
  }
  std::vector<uint8_t> Bytes(const DataRef& r) {
    const auto* p = static_cast<const uint8_t*>(r.data);
    return std::vector<uint8_t>(p, p + r.length);
  }
  // Slot 0 is where Open plants its handle; a second handle goes into slot 1 and is not seen here.
  velk::store::Channel& Channel() { return velk::store::ChannelTable()[0]; }

  // dir_ must stay above path_: members are initialised in order of declaration, and path_ is
  // built from it.
  velk::testing::TempDir dir_;
  std::string path_ = dir_.File("STOCK");
  int service_ = 0;
  velk::store::FileControl* file_ = nullptr;
};

TEST_P(IndexedCalls, SequentialReadsReturnConsecutiveRecordsAndMoveThePosition) {
  const int h = Open(3);
  DataRef r{};
  int64_t position = -1;
  for (uint8_t n = 1; n <= 3; ++n) {
    ASSERT_EQ(VelkRead(h, &r, 0), 1);
    EXPECT_EQ(Bytes(r), std::vector<uint8_t>(4, n));
    ASSERT_EQ(VelkGetPosition(h, &position), 1);
    EXPECT_EQ(position, n);
  }
  DataRef untouched{77, nullptr};
  EXPECT_EQ(VelkRead(h, &untouched, 0), -3);
  EXPECT_EQ(untouched.length, 77) << "a failed read hands nothing back";
}

TEST_P(IndexedCalls, IndexWriteAndIndexReadAddressRecordsByIndex) {
  const int h = Open(0);
  uint8_t data[4] = {9, 8, 7, 6};
  DataRef w{4, data};
  ASSERT_EQ(VelkIndexWrite(h, &w, 10, 0), 1);
  // Index 10 of 4-byte records lies 40 bytes behind the 512-byte header. Bytes 14 to 17 of the
  // header hold the record count, high byte first, now 11.
  EXPECT_EQ(FileBytes(path_, 512 + 40, 4), std::vector<uint8_t>({9, 8, 7, 6}));
  EXPECT_EQ(FileBytes(path_, 512, 40), std::vector<uint8_t>(40, 0)) << "records 0..9 are zero records";
  EXPECT_EQ(FileBytes(path_, 14, 4), std::vector<uint8_t>({0, 0, 0, 11}));
  int64_t position = 0;
  VelkGetPosition(h, &position);
  EXPECT_EQ(position, 11) << "a write moves on";
  DataRef r{};
  ASSERT_EQ(VelkIndexRead(h, &r, 10, 0), 1);
  EXPECT_EQ(Bytes(r), std::vector<uint8_t>({9, 8, 7, 6}));
  ASSERT_EQ(VelkIndexRead(h, &r, 3, 0), 1);
  EXPECT_EQ(Bytes(r), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(Channel().index64[1], 3u);
  EXPECT_EQ(VelkIndexRead(h, &r, 11, 0), -3);
  // 2147483648 is one more than a signed 32-bit index can hold, so it is refused with -42 and not
  // treated as past the end.
  EXPECT_EQ(VelkIndexRead(h, &r, 2147483648ull, 0), -42);
  EXPECT_EQ(VelkIndexWrite(h, &w, 2147483648ull, 0), -42);
}

TEST_P(IndexedCalls, ShortRecordsArePaddedAndLongOnesRefused) {
  const int h = Open(2);
  uint8_t data[5] = {5, 5, 5, 5, 5};
  DataRef exact{4, data}, longer{5, data}, shorter{1, data}, empty{0, nullptr};
  EXPECT_EQ(VelkIndexWrite(h, &longer, 0, 1), -2);
  EXPECT_EQ(FileBytes(path_, 512, 4), std::vector<uint8_t>(4, 1)) << "nothing written";
  EXPECT_EQ(VelkIndexWrite(h, &exact, 0, 1), 1);
  // The write at index 0 moved the position to 1, so this single byte lands at 516 and is padded
  // with three zeros. The empty record then goes to 520 and becomes the third.
  EXPECT_EQ(VelkWrite(h, &shorter, 1), 1);
  EXPECT_EQ(FileBytes(path_, 512, 8), std::vector<uint8_t>({5, 5, 5, 5, 5, 0, 0, 0}));
  EXPECT_EQ(VelkWrite(h, &empty, 1), 1);
  EXPECT_EQ(FileBytes(path_, 520, 4), std::vector<uint8_t>(4, 0));
  // A null pointer is accepted with length 0, as above, but not with length 3.
  DataRef negative{-1, data}, noBytes{3, nullptr};
  EXPECT_EQ(VelkWrite(h, &negative, 1), -196);
  EXPECT_EQ(VelkIndexWrite(h, &noBytes, 0, 1), -196);
}

TEST_P(IndexedCalls, ReadAndLockThenWriteReplacesTheRecordRead) {
  const int h = Open(3);
  DataRef r{};
  // Mode 2 locks the record it reads, and the next VelkWrite then goes back to that record, index
  // 1 at offset 516, and gives up the lock.
  ASSERT_EQ(VelkIndexRead(h, &r, 1, 2), 1);
  EXPECT_EQ(Channel().lockLength, 4);
  static_cast<uint8_t*>(r.data)[0] = 0x42;  // change the record in place and write it back
  ASSERT_EQ(VelkWrite(h, &r, 1), 1);
  EXPECT_EQ(FileBytes(path_, 516, 4), std::vector<uint8_t>({0x42, 2, 2, 2}));
  EXPECT_EQ(Channel().lockLength, 0);

  // Without a lock the position has moved on: after reading index 0 the write goes to index 1,
  // again offset 516.
  ASSERT_EQ(VelkIndexRead(h, &r, 0, 0), 1);
  uint8_t data[4] = {7, 7, 7, 7};
  DataRef w{4, data};
  ASSERT_EQ(VelkWrite(h, &w, 1), 1);
  EXPECT_EQ(FileBytes(path_, 516, 4), std::vector<uint8_t>(4, 7)) << "after a plain read the next record is written";
}

TEST_P(IndexedCalls, RecordUnlockReleasesTheLockAndReadingGoesOn) {
  const int h = Open(3);
  DataRef r{};
  ASSERT_EQ(VelkRecordUnlock(h), 1) << "no lock held";
  ASSERT_EQ(VelkIndexRead(h, &r, 0, 2), 1);
  ASSERT_EQ(VelkRecordUnlock(h), 1);
  EXPECT_EQ(Channel().lockLength, 0);
  ASSERT_EQ(VelkIndexRead(h, &r, 2, 0), 1);
  EXPECT_EQ(Bytes(r), std::vector<uint8_t>(4, 3));
}

TEST_P(IndexedCalls, RecordReadCountsFromOneWithinTheLimit) {
  const int h = Open(10, 10);
  DataRef r{};
  ASSERT_EQ(VelkRecordRead(h, &r, 10, 0, 0), 1);
  EXPECT_EQ(Bytes(r), std::vector<uint8_t>(4, 10));
  // Numbers 1 to 10 stand for indexes 0 to 9. Number 11 is past the end, while 0 matches no index
  // and gets -42.
  EXPECT_EQ(VelkRecordRead(h, &r, 11, 0, 0), -3);
  EXPECT_EQ(VelkRecordRead(h, &r, 0, 0, 0), -42);
  EXPECT_EQ(VelkRecordRead(h, &r, 1, 1, 0), -81) << "an indexed file has only key 0";
  EXPECT_EQ(VelkRecordRead(h, &r, 2, -1, 0), 1) << "a negative key number is not checked";
  EXPECT_EQ(Bytes(r), std::vector<uint8_t>(4, 2));
}

TEST_P(IndexedCalls, PositionQueriesFollowTheSeekWithinTheFile) {
  const int h = Open(6, 0);
  int number = 0;
  int64_t position = 0;
  ASSERT_EQ(VelkPositionSeek(h, 4), 1);
  // For the same position this call counts from 1 and answers 5, while VelkGetNextPosition counts
  // from 0 and answers 4.
  ASSERT_EQ(VelkGetRecordNumber(h, &number, 0), 1);
  EXPECT_EQ(number, 5);
  ASSERT_EQ(VelkGetNextPosition(h, 0, &position), 1);
  EXPECT_EQ(position, 4);
  ASSERT_EQ(VelkPositionSeek(h, 6), 1) << "without a limit any position can be set";
  // Position 6 equals the record count, so no record is there. Both queries fail and leave their
  // outputs at the earlier values.
  EXPECT_EQ(VelkGetRecordNumber(h, &number, 0), -3);
  EXPECT_EQ(VelkGetNextPosition(h, 0, &position), -3);
  EXPECT_EQ(number, 5);
  EXPECT_EQ(position, 4);
  EXPECT_EQ(VelkPositionSeek(h, 2147483648ull), -42);
}

TEST_P(IndexedCalls, TheRecordLimitBoundsSeeksAndPositionQueries) {
  const int h = Open(3, 50);
  int64_t position = 0;
  // The file holds three records, but the limit of 50 decides, which makes 49 the last position
  // that can be set.
  EXPECT_EQ(VelkPositionSeek(h, 50), -3);
  ASSERT_EQ(VelkPositionSeek(h, 49), 1);
  ASSERT_EQ(VelkGetNextPosition(h, 0, &position), 1) << "bounded by the limit, not the count";
  EXPECT_EQ(position, 49);
  uint8_t data[4] = {1, 2, 3, 4};
  DataRef w{4, data};
  ASSERT_EQ(VelkIndexWrite(h, &w, 60, 1), 1) << "library option 0 is on by default";
  ASSERT_EQ(VelkSetLibOption(service_, 0, 0), 1);
  EXPECT_EQ(VelkIndexWrite(h, &w, 50, 1), -3);
}

TEST_P(IndexedCalls, KeyedOnlyCallsAreRefused) {
  const int h = Open(3);
  char bytes[8] = {};
  DataRef key{4, bytes}, r{};
  int64_t position = 0;
  // The calls run in order on one handle while the array is initialised; the loop compares the
  // results afterwards. A bad argument is reported ahead of the file type: GetKey with 6 or -1
  // gives -100 and record number 0 gives -42, where valid values give -14.
  const struct {
    const char* name;
    int result;
    int expected;
  } cases[] = {
      {"KeyRead", VelkKeyRead(h, &r, &key, 0, 0), -14},
      {"KeySeek", VelkKeySeek(h, &key, 0), -14},
      {"GetKey", VelkGetKey(h, &key, 0, 0), -14},
      {"GetKey which 6", VelkGetKey(h, &key, 0, 6), -100},
      {"GetKey which -1", VelkGetKey(h, &key, 0, -1), -100},
      {"GetKeyPosition", VelkGetKeyPosition(h, &key, 0, &position), -14},
      {"KeyWrite", VelkKeyWrite(h, &key, &key, 1), -14},
      {"Remove", VelkRemove(h), -14},
      {"KeyRemove", VelkKeyRemove(h, &key), -14},
      {"IndexRemove", VelkIndexRemove(h, 1), -14},
      {"IndexRemove beyond", VelkIndexRemove(h, 2147483648ull), -42},
      {"RecordRemove", VelkRecordRemove(h, 1, 0), -14},
      {"RecordRemove 0", VelkRecordRemove(h, 0, 0), -42},
      {"ExecuteDirection", VelkExecuteDirection(h, 1), -18},
      {"Flush", VelkFlush(h), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
  EXPECT_EQ(FileBytes(path_, 512, 12), (std::vector<uint8_t>{1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}));
}

TEST_P(IndexedCalls, AReadOnlyHandleReadsButNeverWrites) {
  const int h = Open(3, 0, velk::store::kChannelReadOnly);
  uint8_t data[4] = {};
  DataRef w{4, data}, r{};
  EXPECT_EQ(VelkWrite(h, &w, 1), -14);
  EXPECT_EQ(VelkIndexWrite(h, &w, 0, 1), -14);
  // This would be -14 on a writable handle too, since the file has no keys; the two writes above
  // show what the flag does.
  EXPECT_EQ(VelkIndexRemove(h, 0), -14);
  EXPECT_EQ(VelkRead(h, &r, 0), 1);
  EXPECT_EQ(FileBytes(path_, 512, 4), std::vector<uint8_t>(4, 1));
}

TEST_P(IndexedCalls, AnotherHandlesLockIsBusyForPlainReadsOnly) {
  const int h = Open(3);
  // Both handles are planted on the same file_, so a lock taken through one is met by the other.
  const int other = velk::testing::PlantIndexedHandle(1, service_, file_);
  DataRef r{};
  ASSERT_EQ(VelkIndexRead(other, &r, 1, 2), 1);
  // Modes 0 and 2 both run into the lock and fail with -1, while mode 1 reads past it. The write
  // below is refused like the first two.
  EXPECT_EQ(VelkIndexRead(h, &r, 1, 0), -1);
  EXPECT_EQ(VelkIndexRead(h, &r, 1, 2), -1);
  EXPECT_EQ(VelkIndexRead(h, &r, 1, 1), 1);
  uint8_t data[4] = {};
  DataRef w{4, data};
  EXPECT_EQ(VelkIndexWrite(h, &w, 1, 1), -1);
}

// The values go to VelkLibInit as they are, with no service kind packed in, because these tests
// look into the channel table of their own process.
INSTANTIATE_TEST_SUITE_P(Modes, IndexedCalls, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param ? std::string("Multithreaded") : std::string("SingleThreaded");
                         });

}  // namespace
