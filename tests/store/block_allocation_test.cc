// Block allocation: fixed-record growth with its deleted-record slots, the
// free chain, space maps and their hints, map-group growth, segment files,
// the one-large-file form, and the limits that stop growth.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "create_test_support.h"
#include "store/block_allocation.h"
#include "store/block_cache.h"
#include "store/file_header.h"
#include "store/segment_files.h"
#include "store/update_protocol.h"

namespace velk::store::testing {
namespace {

namespace kh = keyed_header;

// A map block has six leading bytes and then one byte for each block of its group, so 1024 - 6 =
// 1018 entries. Entry 0 stands for the map itself, which leaves 1017 blocks to hand out.
constexpr uint32_t kGroup1k = 1018 * 1024;  // one map group of a 1 KB map-based file

// SetUp resets the settings so that an option changed by one test, such as the segment size, does
// not reach the next.
class AllocationTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSettings(); }
  std::string Path(const std::string& name = "file") { return dir_.File(name); }
  TempDir dir_;
};

// ---- Fixed-record files ------------------------------------------------------

struct GrowthCase {
  uint32_t endOfFile;
  std::vector<uint32_t> slots;  // deleted-record slots written, oldest first
};

// A new block starts at the next multiple of 512, and the gap before it is cut into record slots
// as long as a whole one fits. From 700 the block goes to 1024: slots at 700, 800 and 900 fit,
// while one at 1000 would run to 1100. From 1000 the 24 bytes left are too few, and from 1024
// there is no gap.
TEST_F(AllocationTest, FixedGrowthTurnsTheGapIntoDeletedSlots) {
  // Stored record size 100 (90 + 7 + 3), B = 1024; the earlier chain head is
  // 5000, so the first slot of each case links to it.
  const GrowthCase cases[] = {
      {1000, {}}, {900, {900}}, {700, {700, 800, 900}}, {1024, {}}, {513, {513, 613, 713, 813, 913}},
  };
  int n = 0;
  for (const GrowthCase& c : cases) {
    const std::string path = Path("g" + std::to_string(n++));
    KeyedSpec spec;
    spec.recordLength = 90;
    spec.keyLength = 7;
    spec.endOfFile = c.endOfFile;
    MakeKeyedFile(path, spec);
    OpenKeyed open(path);
    BeginUpdate(*open);
    SetHeaderU32(*open, kh::kSpaceChain, 5000);

    BlockBuffer& b = AllocateBlock(*open, kBlockKey);
    // Rounds up to 512: 900 + 511 = 1411, which holds two whole 512s, so 1024. An end of file
    // already on a multiple stays where it is.
    const uint32_t block = (c.endOfFile + 511) / 512 * 512;
    EXPECT_EQ(b.address, block);
    EXPECT_EQ(b.data[0], kBlockKey);
    EXPECT_TRUE(b.dirty);
    EXPECT_EQ(HeaderU32(*open, kh::kEndOfFile), block + 1024);
    // Slots are pushed in ascending order, so the last one written heads the chain. With no slot
    // the earlier head, 5000, must survive.
    EXPECT_EQ(HeaderU32(*open, kh::kSpaceChain), c.slots.empty() ? 5000u : c.slots.back());
    EXPECT_TRUE(open->headerDirty);
    uint32_t previous = 5000;
    for (uint32_t slot : c.slots) {
      const std::vector<uint8_t> bytes = ReadBytes(path, slot, 5);
      ASSERT_EQ(bytes.size(), 5u);
      EXPECT_EQ(bytes[0], 0xFF) << slot;
      // A deleted slot is 0xFF followed by the negated address of the next older slot, big-endian.
      // The first slot of a case stores -5000, that is 0xFFFFEC78, and each later one the slot
      // before it.
      EXPECT_EQ(ReadBe32(&bytes[1]), uint32_t(-int64_t(previous))) << slot;
      previous = slot;
    }
    // The appended block is on disk already, zero but for its address.
    const std::vector<uint8_t> disk = ReadBytes(path, block, 1024);
    ASSERT_EQ(disk.size(), 1024u);
    EXPECT_EQ(ReadBe32(&disk[1]), block);
    EndUpdate(*open);
  }
}

// In a fixed-record file the free chain is a stack threaded through the blocks: the header names
// the first, and bytes 6 to 9 of each name the next. Allocation pops 512, then 1536, and the file
// grows at 2560 once the head is 0.
TEST_F(AllocationTest, FixedFreeChainIsUsedFirstAndReleasedBlocksComeBack) {
  const std::string path = Path();
  Created file(KeyedParameters({2, 2}, 0, 100), path);  // two free blocks at 512, 1536
  ASSERT_EQ(file->blockSize, 1024);
  EXPECT_EQ(AllocateBlock(*file, kBlockKey).address, 512u);
  EXPECT_EQ(HeaderU32(*file, kh::kFreeChain), 1536u);
  BlockBuffer& second = AllocateBlock(*file, kBlockDirectory);
  EXPECT_EQ(second.address, 1536u);
  EXPECT_EQ(ReadBe32(second.data.data() + 6), 0u);  // the chain link is cleared
  EXPECT_EQ(HeaderU32(*file, kh::kFreeChain), 0u);
  EXPECT_EQ(AllocateBlock(*file, kBlockKey).address, 2560u);  // grows

  // Released in the order 1536, 512, so 512 becomes the head and links to 1536. The next two
  // allocations therefore return 512 first. A released block keeps its own address in bytes 1 to 4
  // but has type 0.
  ReleaseBlock(*file, ReadBlock(*file, 1536, kWantAnyType));
  ReleaseBlock(*file, ReadBlock(*file, 512, kWantAnyType));
  EXPECT_EQ(HeaderU32(*file, kh::kFreeChain), 512u);
  BlockBuffer& released = ReadBlock(*file, 512, kWantFreshBlock);
  EXPECT_EQ(released.data[0], 0);
  EXPECT_EQ(ReadBe32(released.data.data() + 1), 512u);
  EXPECT_EQ(ReadBe32(released.data.data() + 6), 1536u);
  EXPECT_EQ(AllocateBlock(*file, kBlockKey).address, 512u);
  EXPECT_EQ(AllocateBlock(*file, kBlockKey).address, 1536u);
  EndUpdate(*file);
}

TEST_F(AllocationTest, FreeChainLinkThatNamesNoBlockIsAnError) {
  // Block 512 is being taken, and its link is bad in four ways: it names the block itself, a place
  // that is no multiple of 512, a place far past the end of file at 2560, and a place inside the
  // header. Following such a link would hand out a block twice or overwrite other data.
  const uint32_t links[] = {512, 600, 0x00100000, 256};
  int n = 0;
  for (uint32_t link : links) {
    const std::string path = Path("c" + std::to_string(n++));
    KeyedSpec spec;
    spec.endOfFile = 512 + 2 * 1024;
    spec.freeChain = 512;
    std::vector<uint8_t> block = BlockBytes(1024, 0x00, 512);
    Be32(block, 6, link);
    MakeKeyedFile(path, spec, {{512, block}, {1536, BlockBytes(1024, 0x00, 1536)}});
    OpenKeyed open(path);
    BeginUpdate(*open);
    EXPECT_EQ(ErrorOf([&] { AllocateBlock(*open, kBlockKey); }), 106) << link;
    EndUpdate(*open);
  }
}

TEST_F(AllocationTest, FixedFileStopsBelowTwoGigabytes) {
  const std::string path = Path();
  KeyedSpec spec;
  // The new block would start at 0x7FFF0200 and end at 0x7FFF0600, which a signed 32-bit number
  // could still hold. The limit is thus reached somewhat before 2 GiB itself, with the error
  // number that a full disc gives.
  spec.endOfFile = 0x7FFF0001;
  MakeKeyedFile(path, spec);
  OpenKeyed open(path);
  BeginUpdate(*open);
  EXPECT_EQ(ErrorOf([&] { AllocateBlock(*open, kBlockKey); }), 16);
  EndUpdate(*open);
}

// ---- Map-based files -----------------------------------------------------------

// A map-based file with B = 1024 (E = 1018): one key of total 7.
CreateParameters Mapped1k() { return KeyedParameters({2}, 0, 100, true); }

// Allocates until the first group of a fresh 1 KB map file is full.
void FillFirstGroup(FileControl& file) {
  // Starts at 1 because entry 0 is the map. The last round, 1017, gives 512 + 1017 * 1024. A
  // failed ASSERT leaves this helper but not the test that called it.
  for (uint32_t i = 1; i < 1018; ++i) {
    const uint32_t address = AllocateBlock(file, kBlockKey).address;
    ASSERT_EQ(address, 512 + i * 1024);
  }
}

TEST_F(AllocationTest, MapFirstAllocationTakesEntryOne) {
  const std::string path = Path();
  Created file(Mapped1k(), path);
  ASSERT_EQ(file->blockSize, 1024);
  BlockBuffer& b = AllocateBlock(*file, kBlockKey);
  EXPECT_EQ(b.address, 1536u);
  EXPECT_EQ(b.data[0], kBlockKey);
  // In a map-based file this header field is no chain of blocks: it holds the address of the map
  // at which the search for a free entry begins.
  EXPECT_EQ(HeaderU32(*file, kh::kFreeChain), 512u);
  EXPECT_EQ(HeaderU32(*file, kh::kEndOfFile), 2560u);
  EndUpdate(*file);
  // The map and the block are changed in their buffers, so they have to be written back before the
  // test reads them from the file.
  WriteFileBlocks(*file);
  const std::vector<uint8_t> map = ReadBytes(path, 512, 1024);
  EXPECT_EQ(map[0], 0xFC);
  EXPECT_EQ(map[6], 0xFC);
  EXPECT_EQ(map[7], 0xFE);
  EXPECT_EQ(map[8], 0x00);
  EXPECT_EQ(ReadBytes(path, 1536, 1)[0], 0xFE);
}

TEST_F(AllocationTest, MapHintsMoveForwardWithGrowthAndBackWithReleases) {
  const std::string path = Path();
  Created file(Mapped1k(), path);
  FillFirstGroup(*file);
  EXPECT_EQ(HeaderU32(*file, kh::kFreeChain), 512u);

  // The next group begins with its own map, appended at the end of the file.
  const uint32_t map1 = 512 + kGroup1k;
  // Group 0 has no free entry left, so this one call appends two blocks, the map of group 1 and
  // then the block asked for. That is why the end of file moves by 2048.
  EXPECT_EQ(AllocateBlock(*file, kBlockKey).address, map1 + 1024);
  EXPECT_EQ(HeaderU32(*file, kh::kFreeChain), map1);
  EXPECT_EQ(HeaderU32(*file, kh::kEndOfFile), map1 + 2048);

  // Releasing in the first group moves both hints back to its map;
  // releasing in a later group leaves them.
  ReleaseBlock(*file, ReadBlock(*file, 1536, kWantAnyType));
  EXPECT_EQ(HeaderU32(*file, kh::kFreeChain), 512u);
  EXPECT_EQ(HeaderU32(*file, kh::kSpaceChain), 512u);
  ReleaseBlock(*file, ReadBlock(*file, map1 + 1024, kWantAnyType));
  EXPECT_EQ(HeaderU32(*file, kh::kFreeChain), 512u);
  EXPECT_EQ(HeaderU32(*file, kh::kSpaceChain), 512u);

  // The search starts again at map 512 and refills the entry of 1536. The next call finds that
  // group full, moves on to map1 and takes the entry released there, so the file does not grow.
  EXPECT_EQ(AllocateBlock(*file, kBlockKey).address, 1536u);
  EXPECT_EQ(AllocateBlock(*file, kBlockKey).address, map1 + 1024);  // group 0 is full again
  EXPECT_EQ(HeaderU32(*file, kh::kFreeChain), map1);
  EndUpdate(*file);
  WriteFileBlocks(*file);
  const std::vector<uint8_t> map = ReadBytes(path, map1, 8);
  EXPECT_EQ(map, (std::vector<uint8_t>{0xFC, uint8_t(map1 >> 24), uint8_t(map1 >> 16), uint8_t(map1 >> 8),
                                       uint8_t(map1), 0, 0xFC, 0xFE}));
}

TEST_F(AllocationTest, MapEntriesOfRecordBlocksMoveOnlyTheSpaceHint) {
  const std::string path = Path();
  Created file(Mapped1k(), path);
  FillFirstGroup(*file);
  // Creates group 1 and its map, so that the hints can stand at map1 and a change in group 0 is a
  // change before them.
  AllocateBlock(*file, kBlockKey);
  const uint32_t map1 = 512 + kGroup1k;
  struct Case {
    uint8_t type;
    uint32_t spaceBefore, spaceAfter;
  };
  const Case cases[] = {{0x80, map1, 512}, {0x81, map1, map1}, {0x80, 0, 512}, {0xFE, map1, map1}};
  for (const Case& c : cases) {
    SetHeaderU32(*file, kh::kSpaceChain, c.spaceBefore);
    SetHeaderU32(*file, kh::kFreeChain, map1);
    // Address 2560 is entry 2 of the first map, (2560 - 512) / 1024, kept at byte 6 + 2. Type 0x80
    // pulls the space hint back to 512, or sets it when it was 0; 0x81 and 0xFE leave it. The free
    // hint stays at map1 in each case.
    SetMapEntry(*file, 2560, c.type);
    EXPECT_EQ(HeaderU32(*file, kh::kSpaceChain), c.spaceAfter) << int(c.type);
    EXPECT_EQ(HeaderU32(*file, kh::kFreeChain), map1) << int(c.type);
    EXPECT_EQ(ReadBlock(*file, 512, kBlockSpaceMap).data[6 + 2], c.type);
  }
  EndUpdate(*file);
}

TEST_F(AllocationTest, SegmentFileOneStartsWhenTheSegmentSizeIsReached) {
  SetOption(kOptionSegmentMegabytes, 1);  // one 1 MB segment holds one group
  const std::string path = Path();
  Created file(Mapped1k(), path);
  ASSERT_EQ(file->segmentSize, 512 + kGroup1k);
  FillFirstGroup(*file);
  const std::vector<uint8_t> mainHead = ReadBytes(path, 0, 512);

  BlockBuffer& b = AllocateBlock(*file, kBlockKey);
  // An address carries its segment number in steps of 256 between block boundaries. Segment 1 has
  // its map at 512 + 256 = 768 and its first other block at 1792, although these lie at 512 and
  // 1536 within the segment file.
  EXPECT_EQ(b.address, 768u + 1024);  // block 1 of segment 1
  EXPECT_EQ(file->header[kh::kSegmentCount], 1);
  EXPECT_EQ(HeaderU32(*file, kh::kFreeChain), 768u);
  EXPECT_EQ(HeaderU32(*file, kh::kEndOfFile), 768u + 2048);
  EXPECT_EQ(file->segmentSize, uint32_t(FileSize(path)));
  EndUpdate(*file);
  WriteFileBlocks(*file);

  const std::string segment = path + ".001";
  ASSERT_TRUE(Exists(segment));
  std::vector<uint8_t> expected = mainHead;
  // The segment's header is a copy of the main file's with three bytes of the tag replaced, so it
  // is compared with the main header as it was before the growth.
  std::memcpy(expected.data() + 4, "seg", 3);
  EXPECT_EQ(ReadBytes(segment, 0, 512), expected);
  const std::vector<uint8_t> map = ReadBytes(segment, 512, 1024);
  EXPECT_EQ(map[0], 0xFC);
  EXPECT_EQ(ReadBe32(&map[1]), 768u);
  EXPECT_EQ(map[6], 0xFC);
  EXPECT_EQ(map[7], 0xFE);
  const std::vector<uint8_t> block = ReadBytes(segment, 1536, 5);
  EXPECT_EQ(block[0], 0xFE);
  EXPECT_EQ(ReadBe32(&block[1]), 1792u);
  EXPECT_EQ(FileSize(path), 512 + kGroup1k);  // the main file did not grow
}

TEST_F(AllocationTest, ExtendedFormatGoesOnAsOneLargeFile) {
  const std::string path = Path();
  Created file(Mapped1k(), path);
  file->flags |= kFlagExtendedFormat;
  // Lowers the limit to one group, so that the next allocation has to leave window 0 without a 2
  // GB file.
  file->segmentSize = 512 + kGroup1k;  // as if the file had reached 2 GB
  FillFirstGroup(*file);
  EXPECT_EQ(AllocateBlock(*file, kBlockKey).address, 768u + 1024);
  // Here 255 is a mark and not a count: later windows follow in the main file, and no segment file
  // is made.
  EXPECT_EQ(file->header[kh::kSegmentCount], 255);
  EndUpdate(*file);
  WriteFileBlocks(*file);
  EXPECT_FALSE(Exists(path + ".001"));
  // Window 1 starts one segment size into the main file.
  const std::vector<uint8_t> map = ReadBytes(path, 512 + kGroup1k + 512, 8);
  EXPECT_EQ(map, (std::vector<uint8_t>{0xFC, 0, 0, 3, 0, 0, 0xFC, 0xFE}));
}

TEST_F(AllocationTest, SegmentLimitWithoutSegmentsOrExtendedFormatIsDiscFull) {
  const std::string path = Path();
  Created file(Mapped1k(), path);
  file->segmentSize = 512 + kGroup1k;
  FillFirstGroup(*file);
  // The set-up is that of the extended format test without the flag, and no segment size option is
  // set. Growth then has nowhere to go and must fail.
  EXPECT_EQ(ErrorOf([&] { AllocateBlock(*file, kBlockKey); }), 16);
  EndUpdate(*file);
}

TEST_F(AllocationTest, GrowthPastSegment123IsDiscFull) {
  SetOption(kOptionSegmentMegabytes, 1);
  const std::string path = Path();
  Created file(KeyedParameters({10}, 0, 100, true, 32), path);
  ASSERT_EQ(file->blockSize, 32768);
  // Segment 123 exists and its only group is full.
  const uint32_t map = 512 + 123 * 256;
  std::vector<uint8_t> segment = ReadBytes(path, 0, 512);
  std::memcpy(segment.data() + 4, "seg", 3);
  // Every entry is 0xFE, in use, except entry 0, which is the map's own. The segment file needs no
  // blocks behind the map, because a full map gives the search nothing to read there.
  std::vector<uint8_t> full = BlockBytes(32768, 0xFC, map, 0xFE);
  full[6] = 0xFC;
  segment.insert(segment.end(), full.begin(), full.end());
  WriteBytes(SegmentFileName(path, 123), segment);
  file->header[kh::kSegmentCount] = 123;
  SetHeaderU32(*file, kh::kEndOfFile, map + 32768);
  SetHeaderU32(*file, kh::kFreeChain, map);
  file->segmentSize = 512 + 32768;
  EXPECT_EQ(ErrorOf([&] { AllocateBlock(*file, kBlockKey); }), 16);
  EXPECT_FALSE(Exists(SegmentFileName(path, 124)));
  EndUpdate(*file);
}

TEST_F(AllocationTest, OrdinalsPutTheSegmentFirst) {
  const std::string path = Path();
  Created file(Mapped1k(), path);
  EXPECT_EQ(AddressOrdinal(*file, 512 + 3 * 1024 + 2 * 256), 512u + 3 * 1024 + 2 * 256);
  file->header[kh::kSegmentCount] = 2;
  // The segment number goes to the top byte and the place within the segment below it, in units of
  // 256 bytes: (512 + 3 * 1024) / 256 = 14, or 0x0E. With no segments the ordinal is the plain
  // address, as checked above.
  EXPECT_EQ(AddressOrdinal(*file, 512 + 3 * 1024 + 2 * 256), 0x0200000Eu);
  // As plain numbers 768 is less than 1024512, but 768 lies in segment 1 and the other in segment
  // 0, so comparing addresses directly would give the wrong order.
  EXPECT_GT(AddressOrdinal(*file, 512 + 256), AddressOrdinal(*file, 512 + 1000 * 1024));
  file->header[kh::kSegmentCount] = 0;
}

}  // namespace
}  // namespace velk::store::testing
