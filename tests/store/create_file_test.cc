// Fresh keyed and indexed files, read back from disk byte by byte: header
// fields, the block size choice, the space reserved for the expected
// records and the initial blocks of both layouts.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "create_test_support.h"
#include "store/block_size_choice.h"
#include "store/directory_state.h"
#include "store/keyed_file_list.h"
#include "store/os_locks.h"

namespace velk::store::testing {
namespace {

using testing::kHeaderLockByte;

// Creation refuses a path that exists, so a test that makes several files must pass a different
// name for each.
class CreateFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSettings(); }
  std::string Path(const std::string& name = "file") { return dir_.File(name); }
  TempDir dir_;
};

// Creates and releases a file at once; returns its path.
std::string CreateAndClose(const CreateParameters& p, const std::string& path) {
  auto file = CreateKeyedOrIndexed(p, path);
  // The creator holds the header lock and stays in the list of keyed files until this call, so it
  // must run before the control goes away.
  CloseCreatedFile(*file);
  return path;
}

TEST_F(CreateFileTest, FixedRecordFileHasOneFreeBlockAndFullHeader) {
  CreateParameters p = KeyedParameters({10}, 0, 100);
  p.fillPercent = 0;
  p.separator = 0x8A;
  p.fileFlags = 0x08;
  p.extraFlags = 0x80;
  const std::string path = CreateAndClose(p, Path());

  // B = 3072: the key's total length 15 x 255 = 3825, rounded down.
  ASSERT_EQ(FileSize(path), 512 + 3072);
  const std::vector<uint8_t> h = ReadBytes(path, 0, 512);
  EXPECT_EQ(std::string(h.begin(), h.begin() + 8), "[Dqekey]");
  EXPECT_EQ(h[8], 0x00);
  EXPECT_EQ(h[9], 100);
  EXPECT_EQ(ReadBe32(&h[10]), 0u);    // MaxRecords
  EXPECT_EQ(ReadBe32(&h[14]), 0u);    // RecordCount
  EXPECT_EQ(ReadBe32(&h[24]), 0u);    // SpaceChain
  EXPECT_EQ(ReadBe32(&h[28]), 512u);  // FreeChain
  EXPECT_EQ(ReadBe32(&h[32]), 3584u); // EndOfFile
  EXPECT_EQ(ReadLe32(&h[36]), 0u);    // UpdateCount
  for (int k = 0; k < 16; ++k) EXPECT_EQ(ReadBe32(&h[40 + 4 * k]), 0u);
  // One 4-byte descriptor for key 0, whose last byte is the length 10, and then 0xFF, which ends
  // the list.
  const uint8_t items[] = {0x00, 0x00, 0x00, 0x0A, 0xFF};
  EXPECT_EQ(std::memcmp(&h[104], items, sizeof items), 0);
  EXPECT_NE(ReadBe32(&h[232]), 0u);   // CreationStamp
  EXPECT_EQ(ReadBe32(&h[236]), 0u);   // RecordLimit
  EXPECT_EQ(h[240], 2);               // BlockSizeCode
  EXPECT_EQ(h[241], 0x48);            // requested flags with bit 6
  EXPECT_EQ(h[242], 0);
  EXPECT_EQ(ReadBe32(&h[243]), 0u);   // DirectoryHead
  EXPECT_EQ(h[247], 0x8A);
  EXPECT_EQ(h[248], 0);
  EXPECT_EQ(ReadBe32(&h[249]), 0u);
  EXPECT_EQ(h[253], 0);
  EXPECT_EQ(h[254], 0);
  EXPECT_EQ(h[255], 0x80);
  for (int i = 256; i < 512; ++i) ASSERT_EQ(h[i], 0) << i;

  const std::vector<uint8_t> block = ReadBytes(path, 512, 3072);
  std::vector<uint8_t> expected(3072, 0);
  expected[3] = 0x02;  // self-address 512, next 0
  EXPECT_EQ(block, expected);
}

// One row of the table below: the length of each key, the layout, the record length and the
// requested block size, where 0 lets the library choose. The code is the size in KB less one, so
// code 2 means 3072 bytes.
struct BlockSizeCase {
  std::vector<int> keys;
  bool mapBased;
  int recordLength;
  int blockSizeKB;
  int code;
};

TEST_F(CreateFileTest, BlockSizeFollowsKeysMinimumAndRequest) {
  // Key 0 counts its length plus 5 and a later key its length plus 9, so a length of 10 gives 15
  // for key 0 and 19 for key 1. Each total times 255 is rounded down to a whole KB and capped at
  // 4096; a later key can lower the size but not raise it.
  const BlockSizeCase cases[] = {
      {{10}, false, 100, 0, 2},     // 15 x 255 -> 3072
      {{2}, false, 100, 0, 0},      // 7 x 255 -> 1024
      {{30}, false, 100, 0, 3},     // 8925 is not below 4096
      {{10, 2}, false, 100, 0, 1},  // 3072, then key 1: 11 x 255 -> 2048
      {{2, 10}, false, 100, 0, 0},  // 1024 first; key 1's 4096 does not lower it
      {{2}, true, 2000, 0, 3},      // 1024 is below the minimum of 2048
      {{10}, true, 2000, 0, 2},     // 3072 is above it
      {{10}, false, 100, 1, 0},     // requested
      {{10}, true, 2000, 1, 1},     // requested, raised to the minimum
      {{10}, false, 100, 63, 62},
  };
  int n = 0;
  for (const BlockSizeCase& c : cases) {
    CreateParameters p = KeyedParameters({}, 0, c.recordLength, c.mapBased, c.blockSizeKB);
    for (size_t k = 0; k < c.keys.size(); ++k) PutSegment(p, int(k), int(k), c.keys[k]);
    // Descriptors take 4 bytes each, so the end mark belongs right after the last one: at byte 8
    // for two keys.
    p.keyDescriptors[4 * c.keys.size()] = 0xFF;
    const std::string path = CreateAndClose(p, Path("f" + std::to_string(n++)));
    const std::vector<uint8_t> h = ReadBytes(path, 0, 256);
    EXPECT_EQ(h[240], c.code) << "case " << n - 1;
    // Without records: one free block per key, or the first space map.
    const int size = (c.code + 1) * 1024;
    // The fixed-record layout gets a free block for each key even without records. The map-based
    // one gets a single map, however many keys there are.
    const int blocks = c.mapBased ? 1 : int(c.keys.size());
    EXPECT_EQ(ReadBe32(&h[32]), uint32_t(512 + blocks * size)) << "case " << n - 1;
    EXPECT_EQ(FileSize(path), 512 + blocks * size) << "case " << n - 1;
  }
}

TEST_F(CreateFileTest, EmptyDescriptorStandsForTheOutsideKey) {
  CreateParameters p = KeyedParameters({}, 0, 100);
  p.keyDescriptors.fill(0);
  // With the descriptors all zero, the length has to come from this field. The block size code is
  // then 2, as for a described key of 10 bytes, and header bytes 18 and 19 hold the length.
  p.keyLength = 10;  // key 0 of 10 bytes: total 15
  const std::string path = CreateAndClose(p, Path());
  EXPECT_EQ(ReadBytes(path, 240, 1)[0], 2);
  EXPECT_EQ(ReadBytes(path, 18, 2), (std::vector<uint8_t>{0, 10}));
}

TEST_F(CreateFileTest, RecordLimitReservesSpaceAndChainsTheEstimatedBlocks) {
  // One key of total 15, B = 1024: w = 67, A = 149, 149 + 37 + 1 = 187 blocks.
  const std::string path = CreateAndClose(KeyedParameters({10}, 10000, 20, false, 1), Path());
  const std::vector<uint8_t> h = ReadBytes(path, 0, 256);
  // A positive record count fills both fields. A negative one, tested below, leaves the first at
  // 0.
  EXPECT_EQ(ReadBe32(&h[10]), 10000u);   // MaxRecords
  EXPECT_EQ(ReadBe32(&h[236]), 10000u);  // RecordLimit
  EXPECT_EQ(ReadBe32(&h[28]), 512u);
  EXPECT_EQ(ReadBe32(&h[32]), 512u + 187 * 1024);
  // Z = 187 x 1024 + 511 + (0 + 3 + 20) x 10000; the file is Z + 1 bytes.
  EXPECT_EQ(FileSize(path), 187 * 1024 + 511 + 23 * 10000 + 1);
  // The blocks form one chain in address order: each holds its own address at byte 1 and the next
  // one's at byte 6. The last, at k = 186, ends the chain with 0.
  for (uint32_t k = 0; k < 187; ++k) {
    const uint32_t address = 512 + k * 1024;
    const std::vector<uint8_t> head = ReadBytes(path, address, 10);
    ASSERT_EQ(head[0], 0x00) << k;
    ASSERT_EQ(ReadBe32(&head[1]), address) << k;
    ASSERT_EQ(head[5], 0) << k;
    ASSERT_EQ(ReadBe32(&head[6]), k + 1 < 187 ? address + 1024 : 0u) << k;
  }
}

TEST_F(CreateFileTest, NegativeRecordCountSizesWithoutALimit) {
  // w = 67, A = 1000 / 67 = 14: 14 + 3 + 1 = 18 blocks.
  const std::string path = CreateAndClose(KeyedParameters({10}, -1000, 20, false, 1), Path());
  const std::vector<uint8_t> h = ReadBytes(path, 0, 256);
  EXPECT_EQ(ReadBe32(&h[10]), 0u);
  // The magnitude of the count is still kept here and sizes the file: 14 blocks, a quarter more
  // (3) and one extra make 18, followed by 23 bytes for each of the 1000 records.
  EXPECT_EQ(ReadBe32(&h[236]), 1000u);
  EXPECT_EQ(ReadBe32(&h[32]), 512u + 18 * 1024);
  EXPECT_EQ(FileSize(path), 18 * 1024 + 511 + 23 * 1000 + 1);
}

TEST_F(CreateFileTest, MapBasedFileStartsWithItsFirstSpaceMap) {
  const std::string path = CreateAndClose(KeyedParameters({10}, 0, 100, true), Path());
  ASSERT_EQ(FileSize(path), 512 + 3072);
  const std::vector<uint8_t> h = ReadBytes(path, 0, 256);
  // Bit 6 is set here as in the fixed-record file, beside bit 0 of the map-based layout.
  EXPECT_EQ(h[241], 0x41);
  EXPECT_EQ(ReadBe32(&h[24]), 0u);
  // Free blocks are tracked in the map, so there is no chain to start, unlike the fixed-record
  // file, where this field is 512.
  EXPECT_EQ(ReadBe32(&h[28]), 0u);
  EXPECT_EQ(ReadBe32(&h[32]), 512u + 3072);
  std::vector<uint8_t> expected(3072, 0);
  expected[0] = 0xFC;
  expected[3] = 0x02;  // self-address 512
  expected[6] = 0xFC;  // its own entry
  EXPECT_EQ(ReadBytes(path, 512, 3072), expected);
}

TEST_F(CreateFileTest, MapBasedReservationCountsRecordBlocks) {
  // B = 3072: key w = 204, A = 24 -> 31 blocks; records of s = 3 + 25 bytes,
  // r = 3066 / 30 = 102 per block -> 5000 / 102 + 2 = 51: n = 82.
  const std::string path = CreateAndClose(KeyedParameters({10}, 5000, 100, true), Path());
  EXPECT_EQ(FileSize(path), 82 * 3072 + 511 + 1);
  // Only the first map lies below the end of file. The other 81 blocks are reserved as file length
  // but not handed out, whereas the fixed-record layout moves this field past its chained blocks.
  EXPECT_EQ(ReadBe32(ReadBytes(path, 32, 4).data()), 512u + 3072);
}

TEST_F(CreateFileTest, HugeMapBasedFileReservesAFixedAmount) {
  const std::string path = CreateAndClose(KeyedParameters({10}, 0x7FFFFFFF, 100, true), Path());
  // The reservation stops at 0x70000000, and the file is one byte longer, as with the smaller
  // reservations above.
  EXPECT_EQ(FileSize(path), 0x70000001);
}

TEST_F(CreateFileTest, FixedRecordFileBeyondTwoGigabytesIsRefusedAndRemoved) {
  const std::string path = Path();
  // The records alone need 30000000 x (3 + 100) = 3.09 billion bytes, above the 2147483648 of two
  // gigabytes. The file must be gone afterwards, or a second attempt on the same path would fail
  // with error 12.
  EXPECT_EQ(ErrorOf([&] { CreateKeyedOrIndexed(KeyedParameters({10}, 30000000, 100), path); }), 16);
  EXPECT_FALSE(Exists(path));
}

TEST_F(CreateFileTest, DescriptorsContinueInTheSecondHeaderPart) {
  CreateParameters p = KeyedParameters({10}, 0, 100);
  p.fileFlags = 0x02;
  // Counting bytes make a shifted or shortened copy show up in the comparisons below, which a
  // constant fill would not.
  for (size_t i = 4; i < kKeyDescriptorArea; ++i) p.keyDescriptors[i] = uint8_t(i);
  p.keyDescriptors[380] = 0xFF;
  // The creation copies the items as they are, without reading them: the
  // key totals are the caller's.
  p.keyTotals = {15};
  auto file = CreateFileOnDisk(p, Path());
  CloseCreatedFile(*file);
  const std::string path = Path();
  const std::vector<uint8_t> h = ReadBytes(path, 0, 512);
  EXPECT_EQ(h[241], 0x42);
  // The first header part has room for 128 descriptor bytes, from 104 up to the creation stamp at
  // 232. The other 256 fill the second part exactly, from 256 to 511.
  EXPECT_EQ(std::memcmp(&h[104], p.keyDescriptors.data(), 128), 0);
  EXPECT_EQ(std::memcmp(&h[256], p.keyDescriptors.data() + 128, 256), 0);
}

TEST_F(CreateFileTest, CreationStampsIncreaseStrictly) {
  uint32_t previous = 0;
  // Four files can be made within one second, so the clock alone would repeat a stamp. Each stamp
  // has to pass the one before it even when the time has not moved.
  for (int i = 0; i < 4; ++i) {
    const std::string path = CreateAndClose(KeyedParameters({4}), Path("s" + std::to_string(i)));
    const uint32_t stamp = ReadBe32(ReadBytes(path, 232, 4).data());
    EXPECT_GT(stamp, previous);
    previous = stamp;
  }
  EXPECT_GT(NextCreationStamp(), previous);
  // Stamps may run ahead of the clock but must not fall behind it. Both sides are widened from
  // unsigned 32-bit values, so a large stamp does not compare as negative.
  EXPECT_GE(uint64_t(NextCreationStamp()), uint64_t(uint32_t(platform::SecondsSinceEpoch())));
}

TEST_F(CreateFileTest, ExistingOrUnreachablePathIsError12) {
  const std::string path = CreateAndClose(KeyedParameters({4}), Path());
  const std::vector<uint8_t> before = ReadBytes(path, 0, 4096);
  EXPECT_EQ(ErrorOf([&] { CreateKeyedOrIndexed(KeyedParameters({4}), path); }), 12);
  // The refused creation must leave the existing file alone. Cleaning up after a failure may only
  // remove a file that the same call made.
  EXPECT_EQ(ReadBytes(path, 0, 4096), before);
  EXPECT_EQ(ErrorOf([&] { CreateKeyedOrIndexed(KeyedParameters({4}), Path("no/such/dir")); }), 12);
}

TEST_F(CreateFileTest, CreatorHoldsTheHeaderLockUntilRelease) {
  const std::string path = Path();
  auto file = CreateKeyedOrIndexed(KeyedParameters({10}, 0, 100, true), path);
  EXPECT_TRUE(file->flags & kFlagHeaderLocked);
  EXPECT_FALSE(RangeFree(path, kHeaderLockByte));
  bool listed = false;
  // The loop does not stop at a match, so it also walks the list to its end.
  for (FileControl* f = KeyedFileListHead(); f != nullptr; f = f->nextKeyedFile) listed |= f == file.get();
  EXPECT_TRUE(listed);
  EXPECT_EQ(file->blockSize, 3072);
  // One entry for each byte after the map's first six: 3072 - 6 = 3066.
  EXPECT_EQ(file->mapEntries, 3066);
  EXPECT_EQ(file->stamp, ReadBe32(ReadBytes(path, 232, 4).data()));
  ASSERT_TRUE(file->directory);
  // The creator gets a directory state at once, with no names in it, although the header's
  // directory head is still 0.
  EXPECT_TRUE(file->directory->keyNames.empty());
  CloseCreatedFile(*file);
  EXPECT_TRUE(RangeFree(path, kHeaderLockByte));
  // Only the address is compared. The control itself still exists here, because the release takes
  // it off the list without destroying the object.
  for (FileControl* f = KeyedFileListHead(); f != nullptr; f = f->nextKeyedFile) EXPECT_NE(f, file.get());
}

TEST_F(CreateFileTest, IndexedFileHeaderAndZeroRecords) {
  CreateParameters p;
  p.kind = kKindIndexed;
  p.records = 10;
  p.recordLength = 600;
  p.fileFlags = 0x08;
  p.separator = 0x8A;
  const std::string path = CreateAndClose(p, Path());
  ASSERT_EQ(FileSize(path), 512 + 6000);
  std::vector<uint8_t> expected(512 + 6000, 0);
  std::memcpy(expected.data(), "[Dqeind]", 8);
  // The record length is big-endian: 600 is 0x0258, so byte 8 is 0x02 and byte 9 is 0x58. The
  // limit of 10 fills bytes 10 to 13 the same way, and the record count after it stays 0.
  expected[8] = 600 >> 8;
  expected[9] = 600 & 0xFF;
  expected[13] = 10;
  expected[18] = 0x08;
  expected[19] = 0x8A;
  EXPECT_EQ(ReadBytes(path, 0, 512 + 6000), expected);

  p.records = 0;
  // The separator is still 0x8A in the parameters. It reaches byte 19 only with flag 0x08, which
  // this assignment drops.
  p.fileFlags = 0x10;  // no separator: byte 19 stays 0
  const std::string other = CreateAndClose(p, Path("other"));
  ASSERT_EQ(FileSize(other), 512);
  const std::vector<uint8_t> h = ReadBytes(other, 0, 512);
  EXPECT_EQ(h[18], 0x10);
  EXPECT_EQ(h[19], 0);
  EXPECT_EQ(ReadBe32(&h[10]), 0u);
}

TEST_F(CreateFileTest, ZeroFillCoversExactlyTheRecordsGiven) {
  const std::string path = Path();
  // The fill byte is not zero, so bytes cleared too early, too late or not at all are noticed on
  // both sides of the range.
  WriteBytes(path, std::vector<uint8_t>(20000, 0xAA));
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ZeroFillRecords(fd, 700, 20, 3), 0);  // 11900 bytes, several pieces
  ::close(fd);
  const std::vector<uint8_t> bytes = ReadBytes(path, 0, 20000);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The third argument is the end of the range and the fourth its first record. Records 3 to 19
    // are 17 x 700 = 11900 bytes, from 2612 up to but not including 14512.
    const bool zeroed = i >= 512 + 3 * 700 && i < 512 + 20 * 700;
    ASSERT_EQ(bytes[i], zeroed ? 0 : 0xAA) << i;
  }
  const int readOnly = ::open(path.c_str(), O_RDONLY);
  // A failed write comes back as -1, not as a thrown error number, so callers have to check the
  // result.
  EXPECT_EQ(ZeroFillRecords(readOnly, 700, 2, 0), -1);
  ::close(readOnly);
}

TEST(BlockEstimate, CountsEveryKeyAndTheRecordBlocks) {
  EXPECT_EQ(EstimateBlocks(false, 1024, 0, 20, 10000, {15}), 187u);
  // With no records, each key still gets its one extra block, so three keys give 3 whatever their
  // totals. The other two lines repeat estimates worked out for the files above.
  EXPECT_EQ(EstimateBlocks(false, 1024, 0, 20, 0, {15, 9, 20}), 3u);
  EXPECT_EQ(EstimateBlocks(true, 3072, 0, 100, 5000, {15}), 82u);
}

}  // namespace
}  // namespace velk::store::testing
