// The block cache: loading with every check, the key-block fix-up, appends,
// the trust rule for hits, replacement order, segments and large positions.
#include "store/block_cache.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/block_address.h"
#include "store/file_header.h"
#include "store/keyed_file_list.h"
#include "store/segment_files.h"
#include "store/library_settings.h"
#include "store/update_protocol.h"
#include "store_test_support.h"

namespace velk::store {
namespace {

using testing::BlockBytes;
using testing::ErrorOf;
using testing::KeyedSpec;
using testing::MakeKeyedFile;
using testing::OpenKeyed;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

constexpr size_t kB = 1024;

class BlockCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetSettings(); }
  TempDir dir;
  // Initialised from dir, so it must stay declared after it.
  std::string path = dir.File("CUST");
};

// On disk the entry count of a key block is two bytes, 4 and 5, and byte 4 is also the low byte of
// the block's address. Loading moves the count, here 0x0107 = 263, to entryCount and clears byte
// 4, so that bytes 1 to 4 read as 512 again. A high byte other than zero also sets the extended
// format flag.
TEST_F(BlockCacheTest, KeyBlockCountMovesOutOfByteFourAndBack) {
  std::vector<uint8_t> key = BlockBytes(kB, 0xFE, 512, 0x11);
  key[4] = 0x01;
  key[5] = 0x07;
  MakeKeyedFile(path, KeyedSpec{.endOfFile = 1536}, {{512, key}});
  OpenKeyed f(path);

  BlockBuffer& b = ReadBlock(*f, 512, 0xFE);
  EXPECT_EQ(b.data[4], 0);
  EXPECT_EQ(b.data[5], 0x07);
  EXPECT_EQ(b.entryCount, 0x0107);
  EXPECT_EQ(testing::ReadBe32(&b.data[1]), 512u);  // bytes 1..4 read as the address
  EXPECT_TRUE(f->flags & kFlagExtendedFormat);
  EXPECT_EQ(b.address, 512u);
  EXPECT_EQ(b.length, kB);
  EXPECT_EQ(b.owner, f->descriptor);
  EXPECT_EQ(b.control, f.file.get());
  EXPECT_EQ(b.fileStamp, 0x01020304u);

  b.data[100] = 0x99;
  b.dirty = true;
  // The write puts the high byte of the count back into byte 4 for the disk and clears it in the
  // buffer afterwards. Code that goes on using the buffer still finds a whole address.
  WriteBackBlock(*f, b);
  EXPECT_FALSE(b.dirty);
  EXPECT_EQ(b.data[4], 0);
  std::vector<uint8_t> disk = ReadBytes(path, 512, kB);
  EXPECT_EQ(disk[4], 0x01);
  EXPECT_EQ(disk[5], 0x07);
  EXPECT_EQ(disk[100], 0x99);
}

TEST_F(BlockCacheTest, SmallKeyBlockCountLeavesTheFormatAlone) {
  std::vector<uint8_t> key = BlockBytes(kB, 0xFE, 512);
  key[5] = 0x30;
  MakeKeyedFile(path, KeyedSpec{.endOfFile = 1536}, {{512, key}});
  OpenKeyed f(path);
  // The count 0x30 fits in byte 5, so byte 4 is zero on disk and gives no sign of the extended
  // format.
  EXPECT_EQ(ReadBlock(*f, 512, 0xFE).entryCount, 0x30);
  EXPECT_FALSE(f->flags & kFlagExtendedFormat);
}

TEST_F(BlockCacheTest, FreshBlockAtEndOfFileIsAppended) {
  MakeKeyedFile(path, KeyedSpec{.endOfFile = 1536}, {{512, BlockBytes(kB, 0xFE, 512)}});
  OpenKeyed f(path);
  // The address equals the header's end of file, which makes this request an append. The block is
  // written at once, zero but for its address, and the end of file moves from 1536 to 2560.
  BlockBuffer& b = ReadBlock(*f, 1536, kWantFreshBlock);
  EXPECT_EQ(b.data[0], 0);
  EXPECT_EQ(testing::ReadBe32(&b.data[1]), 1536u);
  EXPECT_TRUE(std::all_of(b.data.begin() + 5, b.data.end(), [](uint8_t v) { return v == 0; }));
  EXPECT_EQ(testing::ReadBe32(&f->header[32]), 1536u + kB);
  EXPECT_TRUE(f->headerDirty);
  std::vector<uint8_t> disk = ReadBytes(path, 1536, kB);
  ASSERT_EQ(disk.size(), kB);
  EXPECT_EQ(testing::ReadBe32(&disk[1]), 1536u);
}

TEST_F(BlockCacheTest, TypeChecks) {
  struct Case {
    bool mapBased;
    uint32_t freeChain;
    uint8_t stored;
    int wanted;
    int error;  // -1: accepted
  };
  const Case cases[] = {
      {false, 0, 0xFE, 0xFE, -1},
      {false, 0, 0xFE, kWantAnyType, -1},
      {false, 0, 0x80, kWantAnyType, -1},
      {false, 0, 0xFE, 0xFC, 106},
      {false, 0, 0x00, kWantFreshBlock, -1},
      {false, 0, 0xFE, kWantFreshBlock, 106},    // classic: a key block is not free
      {false, 512, 0xFE, kWantFreshBlock, -1},   // ... unless it heads the free chain
      {true, 0, 0xFE, kWantFreshBlock, -1},      // map-based: accepted
      {true, 0, 0xFC, kWantFreshBlock, 106},
      {true, 0, 0xFC, 0xFC, -1},
      {true, 0, 0x80, 0xFB, 106},
  };
  for (const Case& c : cases) {
    // The end of file is 2560, so a fresh block wanted at 512 is an existing block to be checked
    // and not an append.
    MakeKeyedFile(path, KeyedSpec{.mapBased = c.mapBased, .endOfFile = 2560, .freeChain = c.freeChain},
                  {{512, BlockBytes(kB, c.stored, 512)}});
    OpenKeyed f(path);
    EXPECT_EQ(ErrorOf([&] { ReadBlock(*f, 512, c.wanted); }), c.error)
        << "map " << c.mapBased << " stored " << int(c.stored) << " wanted " << c.wanted;
    // A hit is held to the same rule.
    if (c.error == -1) {
      // The block is in the pool now and is asked for with a type it does not have. No accepted
      // row stores 0xFB, so each of these second reads must give 106.
      EXPECT_EQ(ErrorOf([&] { ReadBlock(*f, 512, 0xFB); }), c.stored == 0xFB ? -1 : 106);
    }
  }
}

TEST_F(BlockCacheTest, CorruptAndTruncatedBlocksGiveErrorNumbers) {
  std::vector<uint8_t> wrongAddress = BlockBytes(kB, 0xFE, 1536);
  // The header claims 8192 bytes, but the file ends at 1536 + 100 = 1636. The block at 512 is
  // complete and names 1536 as its address, which gives 107; the one at 1536 is cut short, which
  // gives 105.
  MakeKeyedFile(path, KeyedSpec{.endOfFile = 8192}, {{512, wrongAddress}});
  WriteBytes(path, std::vector<uint8_t>(100, 0xFE), 1536);  // file ends 100 bytes into this block
  OpenKeyed f(path);
  EXPECT_EQ(ErrorOf([&] { ReadBlock(*f, 512, 0xFE); }), 107);
  EXPECT_EQ(ErrorOf([&] { ReadBlock(*f, 1536, 0xFE); }), 105);
  EXPECT_EQ(ErrorOf([&] { ReadBlock(*f, 1 << 20, 0xFE); }), 105);  // beyond the file
  EXPECT_EQ(ErrorOf([&] { ReadBlock(*f, 0, kWantAnyType); }), 107);  // the header is no block
  // A negative owner marks an empty buffer. If a failed load left an owner behind, a later request
  // could take the half-read bytes for a hit.
  for (auto& b : f->pool) EXPECT_LT(b->owner, 0) << "a failed load leaves its buffer empty";
}

TEST_F(BlockCacheTest, ShortReadDiagnosticReachesASinkOnlyWhenOneIsSet) {
  // Static, so that the sink, a lambda without captures, can write to it.
  static std::string seen;
  MakeKeyedFile(path, KeyedSpec{.endOfFile = 8192});
  OpenKeyed f(path);
  EXPECT_EQ(ErrorOf([&] { ReadBlock(*f, 512, 0xFE); }), 105);
  EXPECT_TRUE(seen.empty());
  SetBlockDiagnosticSink([](const char* line) { seen = line; });
  EXPECT_EQ(ErrorOf([&] { ReadBlock(*f, 512, 0xFE); }), 105);
  // The sink is taken away before the checks, so it does not stay set for later tests.
  SetBlockDiagnosticSink(nullptr);
  // The descriptor after "fh: " differs from run to run, so the text before it and the text after
  // it are checked separately. Type 254 is the 0xFE asked for.
  EXPECT_EQ(seen.rfind("Short read of 0 bytes from address 512 (fh: ", 0), 0u) << seen;
  EXPECT_NE(seen.find("wanted type 254 Max 0"), std::string::npos) << seen;
}

TEST_F(BlockCacheTest, HitsAreTrustedOnlyUnderTheHeaderLockOrExclusiveUse) {
  MakeKeyedFile(path, KeyedSpec{.endOfFile = 1536}, {{512, BlockBytes(kB, 0xFE, 512, 0x01)}});
  OpenKeyed f(path);
  BlockBuffer* first = &ReadBlock(*f, 512, 0xFE);
  ASSERT_TRUE(f->flags & kFlagHeaderLocked) << "a miss takes the header lock";
  // Byte 100 of the block is changed only in the file. From here on, its value in the buffer tells
  // whether a hit was read again: 0x01 is the loaded copy and 0x02 the new one.
  WriteBytes(path, {0x02}, 512 + 100);  // changed on disk behind the cache

  BlockBuffer* again = &ReadBlock(*f, 512, 0xFE);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->data[100], 0x01) << "held under the header lock: no re-read";

  UnlockHeader(*f);
  again = &ReadBlock(*f, 512, 0xFE);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->data[100], 0x02) << "not held: the hit is read again";
  EXPECT_FALSE(f->flags & kFlagHeaderLocked) << "a hit takes no lock";

  WriteBytes(path, {0x03}, 512 + 100);
  // The header lock is still not held, so the flag alone keeps the hit from being read again: the
  // buffer stays at 0x02 while the file has 0x03.
  f->flags |= kFlagExclusiveUse;
  EXPECT_EQ(ReadBlock(*f, 512, 0xFE).data[100], 0x02) << "exclusive use: no re-read";
}

TEST_F(BlockCacheTest, ShortReReadOfAHitFallsBackToAMiss) {
  MakeKeyedFile(path, KeyedSpec{.endOfFile = 1536}, {{512, BlockBytes(kB, 0xFE, 512, 0x01)}});
  OpenKeyed f(path);
  ReadBlock(*f, 512, 0xFE);
  // Without this the hit would be served from memory and the cut would go unnoticed. The file then
  // ends 800 - 512 = 288 bytes into the block, so the re-read is short, and so is the load that
  // follows it.
  UnlockHeader(*f);
  ASSERT_EQ(::truncate(path.c_str(), 800), 0);
  EXPECT_EQ(ErrorOf([&] { ReadBlock(*f, 512, 0xFE); }), 105);
}

TEST_F(BlockCacheTest, ReplacementTakesTheOldestBufferAndTiesGoToTheLaterOne) {
  testing::SetOption(kOptionBlockBuffers, 0);  // the minimum pool of 3
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> blocks;
  // Four blocks for three buffers, so that the fourth read must replace one.
  for (uint32_t a : {512u, 1536u, 2560u, 3584u}) blocks.push_back({a, BlockBytes(kB, 0xFE, a)});
  MakeKeyedFile(path, KeyedSpec{.endOfFile = 4608}, blocks);
  OpenKeyed f(path);
  ASSERT_EQ(f->pool.size(), 3u);
  BlockBuffer* p0 = f->pool[0].get();
  BlockBuffer* p1 = f->pool[1].get();
  BlockBuffer* p2 = f->pool[2].get();

  // A fresh pool: every stamp is 0, so each tie goes to the later buffer.
  EXPECT_EQ(&ReadBlock(*f, 512, 0xFE), p2);
  EXPECT_EQ(&ReadBlock(*f, 1536, 0xFE), p1);
  EXPECT_EQ(&ReadBlock(*f, 2560, 0xFE), p0);
  // The hit renews the stamp of 512, which leaves 1536 in p1 as the oldest, then 2560 in p0. The
  // two replacements below follow that order.
  EXPECT_EQ(&ReadBlock(*f, 512, 0xFE), p2);  // hit: now the newest

  p1->data[200] = 0x5A;  // 1536, the oldest, is dirty
  p1->dirty = true;
  EXPECT_EQ(&ReadBlock(*f, 3584, 0xFE), p1);
  EXPECT_EQ(ReadBytes(path, 1536 + 200, 1)[0], 0x5A) << "the replaced dirty buffer was written";
  // Block 1536 was replaced, so it comes from the file again, and the 0x5A below shows that the
  // earlier write-back reached it.
  EXPECT_EQ(&ReadBlock(*f, 1536, 0xFE), p0);  // 2560 was the oldest now
  EXPECT_EQ(p0->data[200], 0x5A);
}

TEST_F(BlockCacheTest, EmptyBufferIsTakenBeforeAnyLoadedOne) {
  testing::SetOption(kOptionBlockBuffers, 0);
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> blocks;
  for (uint32_t a : {512u, 1536u, 2560u, 3584u}) blocks.push_back({a, BlockBytes(kB, 0xFE, a)});
  MakeKeyedFile(path, KeyedSpec{.endOfFile = 4608}, blocks);
  OpenKeyed f(path);
  ReadBlock(*f, 512, 0xFE);
  ReadBlock(*f, 1536, 0xFE);
  ReadBlock(*f, 2560, 0xFE);
  // By age the next buffer to go would be pool[2], which holds 512. Marking pool[1] empty must
  // override that.
  f->pool[1]->owner = kOwnerEmpty;  // 1536, not the oldest
  EXPECT_EQ(&ReadBlock(*f, 3584, 0xFE), f->pool[1].get());
}

TEST_F(BlockCacheTest, PoolSizeFollowsOptionFourAndTheLayout) {
  struct Case {
    int option;
    bool mapBased;
    size_t expected;
  };
  // The option is held to at most 20, and a map-based file gets two more: 5 gives 5 or 7, and 20
  // gives 22. The pool has at least 3 buffers, as 0 shows, and 99 is cut to 20.
  for (Case c : {Case{5, false, 5}, Case{5, true, 7}, Case{0, false, 3}, Case{1, true, 3},
                 Case{20, true, 22}, Case{99, false, 20}}) {
    testing::SetOption(kOptionBlockBuffers, c.option);
    MakeKeyedFile(path, KeyedSpec{.mapBased = c.mapBased});
    OpenKeyed f(path);
    EXPECT_EQ(f->pool.size(), c.expected) << c.option << " " << c.mapBased;
    for (auto& b : f->pool) EXPECT_EQ(b->data.size(), kB);
  }
  // A block size of 0, or one that is not a whole number of KB, is refused with error 17 before a
  // pool is made.
  FileControl bad;
  bad.blockSize = 0;
  EXPECT_EQ(ErrorOf([&] { CreatePool(bad); }), 17);
  bad.blockSize = 1000;
  EXPECT_EQ(ErrorOf([&] { CreatePool(bad); }), 17);
}

TEST(BlockAddress, MapBasedDecoding) {
  // The address is 13312. Less the 512 of the header it is 12800, that is three blocks of 4096 and
  // 512 left over; 512 / 256 gives segment 2. The place in the segment is 512 + 3 * 4096 = 12800,
  // without the segment part.
  BlockPlace p = DecodeBlockAddress(512 + 3 * 4096 + 2 * 256, 4096, true);
  EXPECT_EQ(p.segment, 2u);
  EXPECT_EQ(p.inSegment, 512u + 3 * 4096);
  EXPECT_EQ(BlockPosition(p, 2, 999), 512u + 3 * 4096);
  // With a segment count of 255 the segments are windows of one file, so the segment size counts:
  // 2 * 1000000 + 12800 = 2012800. With the count of 2 above, the size given has no effect.
  EXPECT_EQ(BlockPosition(p, 255, 1000000), 2u * 1000000 + 512 + 3 * 4096);
  // Without maps an address has no segment part and is the position itself.
  p = DecodeBlockAddress(512 + 3 * 4096 + 2 * 256, 4096, false);
  EXPECT_EQ(p.segment, 0u);
  EXPECT_EQ(p.inSegment, 512u + 3 * 4096 + 2 * 256);
  p = DecodeBlockAddress(512 + 7 * 1024, 1024, true);
  EXPECT_EQ(p.segment, 0u);
  EXPECT_EQ(p.inSegment, 512u + 7 * 1024);
}

// A map-based file of B = 4096 whose segment files are written by hand.
class SegmentTest : public BlockCacheTest {
 protected:
  static constexpr size_t kBig = 4096;
  static constexpr uint32_t kAddress = 512 + 3 * 4096 + 2 * 256;  // block 3 of segment 2

  // Size code 3 means blocks of 4096 bytes, the code plus one in KB.
  void MakeMain(uint8_t segmentCount) {
    MakeKeyedFile(path, KeyedSpec{.blockSizeCode = 3, .mapBased = true, .endOfFile = 512 + 4096,
                                  .segmentCount = segmentCount});
  }
  void MakeSegment(int s, const char* tag, size_t headerBytes = 512) {
    std::vector<uint8_t> image = testing::KeyedHeaderBytes(KeyedSpec{.blockSizeCode = 3, .mapBased = true});
    std::memcpy(&image[4], tag, 4);
    // Cuts the header to the length asked for: 100 leaves a broken header and 0 an empty file.
    image.resize(headerBytes);
    WriteBytes(SegmentFileName(path, s), image);
  }
};

TEST_F(SegmentTest, SegmentNames) {
  EXPECT_EQ(SegmentFileName("/d/CUST", 1), "/d/CUST.001");
  EXPECT_EQ(SegmentFileName("CUST", 123), "CUST.123");
}

TEST_F(SegmentTest, AddressSelectsTheSegmentFileAndItsPosition) {
  MakeMain(2);
  MakeSegment(1, "seg]");
  // The two tags differ in case, and the read from segment 2 below shows that the upper-case one
  // is accepted as well.
  MakeSegment(2, "SEG]");
  WriteBytes(SegmentFileName(path, 2), BlockBytes(kBig, 0x80, kAddress, 0x42), 512 + 3 * 4096);
  OpenKeyed f(path);
  BlockBuffer& b = ReadBlock(*f, kAddress, 0x80);
  EXPECT_EQ(b.data[10], 0x42);
  EXPECT_EQ(b.position, 512u + 3 * 4096);
  EXPECT_EQ(b.segmentAddress, 512u + 3 * 4096);
  EXPECT_GT(f->segmentDescriptors[2], 0);
  EXPECT_EQ(b.osFile, f->segmentDescriptors[2]);
  EXPECT_LE(f->segmentDescriptors[1], 0) << "only the segment asked for is opened";

  b.data[10] = 0x43;
  b.dirty = true;
  WriteBackBlock(*f, b);
  EXPECT_EQ(ReadBytes(SegmentFileName(path, 2), 512 + 3 * 4096 + 10, 1)[0], 0x43);
  // The main file ends long before this position, so a read there returns nothing unless the
  // write-back went to the wrong file.
  EXPECT_EQ(ReadBytes(path, 512 + 3 * 4096 + 10, 1).size(), 0u) << "the main file is untouched";
}

TEST_F(SegmentTest, BadOrMissingSegmentsGiveError117) {
  struct Case {
    const char* what;
    uint8_t segmentCount;
    const char* tag;  // segment 2's tag; null: no file
    size_t headerBytes;
  };
  const Case cases[] = {
      {"missing", 2, nullptr, 512},
      {"wrong tag", 2, "key]", 512},
      {"link", 2, "lnk]", 512},
      {"short header", 2, "seg]", 100},
      {"empty file", 2, "seg]", 0},
      {"beyond SegmentCount", 1, "seg]", 512},
      {"no segments", 0, "seg]", 512},
  };
  for (const Case& c : cases) {
    // The segment file of the case before must go, or the "missing" case and those after it could
    // meet an old one.
    std::filesystem::remove(SegmentFileName(path, 2));
    MakeMain(c.segmentCount);
    if (c.tag != nullptr) MakeSegment(2, c.tag, c.headerBytes);
    OpenKeyed f(path);
    // The last two cases have a well-formed segment file. They fail because the address names
    // segment 2 while the header counts fewer, so the count decides and not what lies in the
    // folder.
    EXPECT_EQ(ErrorOf([&] { ReadBlock(*f, kAddress, 0x80); }), 117) << c.what;
  }
}

TEST_F(SegmentTest, SegmentNumbersWithoutADescriptorSlotGiveError117) {
  // B = 63 KB allows segment numbers up to 251; only 0..123 have a descriptor.
  MakeKeyedFile(path, KeyedSpec{.blockSizeCode = 62, .mapBased = true, .segmentCount = 254});
  OpenKeyed f(path);
  EXPECT_EQ(ErrorOf([&] { ReadBlock(*f, 512 + 124 * 256, 0x80); }), 117);
  EXPECT_EQ(ErrorOf([&] { ReadBlock(*f, 512 + 251 * 256, 0x80); }), 117);
  // Segment 0 is the main file, which is open already and is not reached through OpenSegment.
  EXPECT_EQ(ErrorOf([&] { OpenSegment(*f, 0); }), 117);
  EXPECT_EQ(ErrorOf([&] { OpenSegment(*f, 124); }), 117);
}

TEST_F(SegmentTest, OpeningTheNextSegmentCreatesIt) {
  MakeMain(0);
  std::vector<uint8_t> mainHead = ReadBytes(path, 0, 512);
  OpenKeyed f(path);
  // The header counts no segments, so 1 is the next number and may be created. The count at header
  // offset 248 rises with it, and the header is marked dirty so that the new count gets written.
  int fd = OpenSegment(*f, 1);
  EXPECT_GT(fd, 0);
  EXPECT_EQ(f->segmentDescriptors[1], fd);
  EXPECT_EQ(f->header[248], 1);
  EXPECT_TRUE(f->headerDirty);
  EXPECT_EQ(f->segmentSize, 512u) << "segment 1 fixes SegmentSize to the main file's length";

  std::vector<uint8_t> segmentHead = ReadBytes(SegmentFileName(path, 1), 0, 1024);
  // The read asks for 1024 bytes, so 512 proves that the new file ends right after its header.
  ASSERT_EQ(segmentHead.size(), 512u);
  EXPECT_EQ(0, std::memcmp(segmentHead.data(), "[Dqeseg]", 8));
  EXPECT_TRUE(std::equal(mainHead.begin() + 8, mainHead.end(), segmentHead.begin() + 8));
  EXPECT_EQ(ReadBytes(path, 0, 8), std::vector<uint8_t>(mainHead.begin(), mainHead.begin() + 8))
      << "the main file's magic and tag are never rewritten";
}

// An empty file just past the count is taken as a segment still to be made and gets its header.
// Within the count an empty file is an error, as the "empty file" case above shows.
TEST_F(SegmentTest, AnEmptySegmentFileBeyondSegmentCountIsFilledIn) {
  MakeMain(0);
  MakeSegment(1, "seg]", 0);
  OpenKeyed f(path);
  EXPECT_GT(OpenSegment(*f, 1), 0);
  EXPECT_EQ(ReadBytes(SegmentFileName(path, 1), 0, 1024).size(), 512u);
}

// Positions above 2 GiB, on sparse files.
TEST_F(SegmentTest, OneLargeFileReachesPositionsBeyondFourGiB) {
  MakeMain(255);
  OpenKeyed f(path);
  // 0x7FFFF000 rounded down to whole map groups of 4090 blocks, plus 512.
  const uint32_t group = 4090u * 4096u;
  // One map covers 4096 - 6 = 4090 blocks. 128 such groups fit under the limit, so a window is 128
  // * 16752640 + 512 = 2144338432 bytes.
  ASSERT_EQ(f->segmentSize, group * ((0x7FFFF000u - 512) / group) + 512);
  const uint32_t address = 512 + 3 * 4096 + 3 * 256;  // window 3
  // Three windows and the place in the fourth: 3 * 2144338432 + 12800 = 6433028096. The 3ull makes
  // the product 64 bits wide; in 32 bits it would wrap.
  const uint64_t position = 3ull * f->segmentSize + 512 + 3 * 4096;
  ASSERT_GT(position, 1ull << 32);
  WriteBytes(path, BlockBytes(kBig, 0x80, address, 0x61), position);

  BlockBuffer& b = ReadBlock(*f, address, 0x80);
  EXPECT_EQ(b.position, position);
  EXPECT_EQ(b.osFile, f->descriptor);
  EXPECT_EQ(b.data[10], 0x61);
  b.data[10] = 0x62;
  b.dirty = true;
  WriteBackBlock(*f, b);
  EXPECT_EQ(ReadBytes(path, position + 10, 1)[0], 0x62);
}

TEST_F(BlockCacheTest, ClassicAddressesAboveTwoGiB) {
  // As a signed 32-bit number this address would be negative, so the test fails wherever one is
  // used on the way to the position. The cache has no 2 GiB limit here, unlike AllocateBlock for a
  // fixed-record file.
  const uint32_t address = 0x90000000;
  MakeKeyedFile(path, KeyedSpec{.endOfFile = address + 1024}, {{address, BlockBytes(kB, 0xFE, address, 7)}});
  OpenKeyed f(path);
  BlockBuffer& b = ReadBlock(*f, address, 0xFE);
  EXPECT_EQ(b.position, uint64_t{address});
  EXPECT_EQ(b.data[10], 7);
  // Appending there works too.
  BlockBuffer& fresh = ReadBlock(*f, address + 1024, kWantFreshBlock);
  EXPECT_EQ(fresh.position, uint64_t{address} + 1024);
  EXPECT_EQ(ReadBytes(path, uint64_t{address} + 1024, kB).size(), kB);
}

TEST_F(BlockCacheTest, FlushAllBlocksWritesEveryFileAndEmptiesTheOwnersBuffers) {
  std::string other = dir.File("ORDERS");
  MakeKeyedFile(path, KeyedSpec{.endOfFile = 1536}, {{512, BlockBytes(kB, 0xFE, 512)}});
  MakeKeyedFile(other, KeyedSpec{.endOfFile = 1536}, {{512, BlockBytes(kB, 0xFE, 512)}});
  OpenKeyed a(path), b(other, 1);
  // FlushAllBlocks finds the other open files through this list. Both are taken off it again at
  // the end, before the two objects go out of scope.
  AddKeyedFile(*a);
  AddKeyedFile(*b);
  BlockBuffer& ba = ReadBlock(*a, 512, 0xFE);
  BlockBuffer& bb = ReadBlock(*b, 512, 0xFE);
  ba.data[300] = 0xA1, ba.dirty = true;
  bb.data[300] = 0xB1, bb.dirty = true;
  Settings().updateCounter = 1234;

  // Dirty blocks of both files are written, but the descriptor passed selects whose buffers are
  // emptied: a loses its block, b keeps its own, now clean. The update counter goes back to 0 too.
  FlushAllBlocks(a.file.get(), a->descriptor, nullptr);
  EXPECT_EQ(ReadBytes(path, 812, 1)[0], 0xA1);
  EXPECT_EQ(ReadBytes(other, 812, 1)[0], 0xB1);
  EXPECT_FALSE(ba.dirty);
  EXPECT_FALSE(bb.dirty);
  EXPECT_EQ(ba.owner, kOwnerEmpty);
  EXPECT_EQ(bb.owner, b->descriptor);
  EXPECT_FALSE(a->flags & kFlagHeaderLocked);
  EXPECT_TRUE(b->flags & kFlagHeaderLocked) << "only the caller's header update ends";
  EXPECT_EQ(Settings().updateCounter.load(), 0);
  RemoveKeyedFile(*a);
  RemoveKeyedFile(*b);
}

TEST_F(BlockCacheTest, FlushAllBlocksLeavesAFileThatAnotherThreadOwns) {
  std::string other = dir.File("ORDERS");
  MakeKeyedFile(path, KeyedSpec{.endOfFile = 1536}, {{512, BlockBytes(kB, 0xFE, 512)}});
  MakeKeyedFile(other, KeyedSpec{.endOfFile = 1536}, {{512, BlockBytes(kB, 0xFE, 512)}});
  OpenKeyed a(path), b(other, 1);
  AddKeyedFile(*b);
  BlockBuffer& bb = ReadBlock(*b, 512, 0xFE);
  bb.data[300] = 0xB1, bb.dirty = true;
  WakeSignal mine, theirs;
  // Another owner holds b, so the first flush must pass over it without waiting and leave the
  // block dirty.
  ASSERT_TRUE(b->ownership.TryTake(theirs));
  FlushAllBlocks(a.file.get(), kOwnerEmpty, &mine);
  EXPECT_TRUE(bb.dirty);
  ASSERT_NO_THROW(b->ownership.HandOn(theirs));
  // With b free, the same call takes the ownership for itself, writes the block and gives the
  // ownership back.
  FlushAllBlocks(a.file.get(), kOwnerEmpty, &mine);
  EXPECT_FALSE(bb.dirty);
  EXPECT_EQ(ReadBytes(other, 812, 1)[0], 0xB1);
  EXPECT_FALSE(b->ownership.IsOwnedBy(mine)) << "the turn is given back";
  RemoveKeyedFile(*b);
}

}  // namespace
}  // namespace velk::store
