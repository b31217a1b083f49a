// Clearing keyed and indexed files: the emptied header and initial blocks on
// disk, every directory record kept, the cut of library option 2, and the
// indexed file's two forms.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "create_test_support.h"
#include "store/block_allocation.h"
#include "store/clear_file.h"
#include "store/directory.h"
#include "store/directory_state.h"
#include "store/file_header.h"
#include "store/update_protocol.h"

namespace velk::store::testing {
namespace {

namespace kh = keyed_header;

using testing::kHeaderLockByte;

// The parameter is true for a map-based file and false for the fixed-record layout. Both runs
// share one test body, which branches on MapBased() only where the bytes on disk differ.
class ClearFileTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ResetSettings(); }
  bool MapBased() const { return GetParam(); }
  std::string Path(const std::string& name = "file") { return dir_.File(name); }

  // A 1 KB file with key names, a record before the head and one after the
  // names, a few key blocks and header fields that a clear must reset.
  std::vector<DirectoryEntry> Populate(Created& file) {
    // The two names go in before BeginUpdate, the other two records inside the update. With the
    // head they make the five entries the caller counts.
    DefineKeyName(*file, 1, "One");
    DefineKeyName(*file, 2, "Two");
    BeginUpdate(*file);
    const std::vector<uint8_t> password = {3, 'E', 'X', 'T', 0, 3, 1, 'p', 'w', 2, 0x12, 0x34};
    const std::vector<uint8_t> field = {6, 'F', 'x', 0xB9, 'a', 'b'};
    PutDirectoryRecord(*file, -1, password.data(), password.size());
    PutDirectoryRecord(*file, 3, field.data(), field.size());
    for (int i = 0; i < 3; ++i) AllocateBlock(*file, kBlockKey);
    // The values are arbitrary but not zero, so a zero read back later shows that the clear reset
    // the field. Offset 60 is the last of the sixteen 4-byte key roots (15 x 4).
    SetHeaderU32(*file, kh::kRecordCount, 5);
    SetHeaderU32(*file, kh::kKeyRoots, 0x1234);
    SetHeaderU32(*file, kh::kKeyRoots + 60, 0x5678);
    SetHeaderU32(*file, kh::kSpaceChain, 0x999);
    // This value is set in the control and not in the header bytes, so the zero expected at byte
    // 249 also covers the control's copy.
    file->autoIncrement = 7;
    file->headerDirty = true;
    std::vector<DirectoryEntry> directory = ReadDirectory(*file);
    EndUpdate(*file);
    return directory;
  }

  TempDir dir_;
};

TEST_P(ClearFileTest, KeyedClearEmptiesTheFileAndKeepsItsDirectory) {
  const std::string path = Path();
  Created file(KeyedParameters({2}, 0, 100, MapBased()), path);
  const std::vector<DirectoryEntry> before = Populate(file);
  ASSERT_EQ(before.size(), 5u);
  EndCall(*file);
  const int64_t length = FileSize(path);

  ClearKeyedFile(*file, nullptr);
  EXPECT_TRUE(RangeFree(path, kHeaderLockByte));
  EXPECT_EQ(FileSize(path), length);  // option 2 is off: the file keeps its length

  const std::vector<uint8_t> h = ReadBytes(path, 0, 256);
  EXPECT_EQ(ReadBe32(&h[14]), 0u);  // RecordCount
  for (int k = 0; k < 16; ++k) EXPECT_EQ(ReadBe32(&h[40 + 4 * k]), 0u) << k;
  EXPECT_EQ(ReadBe32(&h[249]), 0u);  // AutoIncrement
  EXPECT_EQ(h[248], 0);
  // The update count is little-endian, while the fields around it are read big-endian.
  EXPECT_EQ(ReadLe32(&h[36]), 1u);  // the clear is the file's first update
  EXPECT_TRUE(h[241] & 0x40);
  // The two check bytes fold the four count bytes together. A count of 1 is stored as 01 00 00 00,
  // so byte 253 is 0 ^ 1 = 1 and byte 254 is 0 ^ 0 = 0.
  EXPECT_EQ(h[253], h[38] ^ h[36]);
  EXPECT_EQ(h[254], h[39] ^ h[37]);
  if (MapBased()) {
    // The first map at 512, the directory in the block after it.
    EXPECT_EQ(ReadBe32(&h[24]), 0u);
    EXPECT_EQ(ReadBe32(&h[28]), 512u);
    EXPECT_EQ(ReadBe32(&h[32]), 512u + 2048);
    // The stored directory head is one more than the block's address: 0x601 is 1537, and the block
    // after the map starts at 512 + 1024 = 1536.
    EXPECT_EQ(ReadBe32(&h[243]), 0x601u);
    const std::vector<uint8_t> map = ReadBytes(path, 512, 1024);
    // Byte 0 is the map's own type. Entries start at byte 6, one byte per block: first the map
    // itself, then the directory block. The zeros after them show that the three key blocks are
    // forgotten.
    EXPECT_EQ(map[0], 0xFC);
    EXPECT_EQ(map[6], 0xFC);
    EXPECT_EQ(map[7], 0xFB);
    for (size_t i = 8; i < map.size(); ++i) ASSERT_EQ(map[i], 0) << i;
  } else {
    // Without a map the directory takes the first block, so its head is 512 + 1 = 0x201. That
    // block is in use, which leaves both chains empty.
    EXPECT_EQ(ReadBe32(&h[24]), 0u);
    EXPECT_EQ(ReadBe32(&h[28]), 0u);
    EXPECT_EQ(ReadBe32(&h[32]), 512u + 1024);
    EXPECT_EQ(ReadBe32(&h[243]), 0x201u);
  }

  // What another process finds on disk.
  file.Close();
  // A second open builds its state from the file, so names left over in the first control cannot
  // make the comparison pass.
  OpenKeyed again(path);
  LoadDirectory(*again);
  std::vector<std::pair<int, std::string>> names;
  for (const KeyNameNode& n : again->directory->keyNames) names.emplace_back(n.key, n.name);
  EXPECT_EQ(names, (std::vector<std::pair<int, std::string>>{{1, "One"}, {2, "Two"}}));
  const std::vector<DirectoryEntry> after = ReadDirectory(*again);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].position, before[i].position);
    EXPECT_EQ(after[i].entry, before[i].entry);
  }
  EndUpdate(*again);
}

TEST_P(ClearFileTest, LibraryOptionTwoCutsTheFileBack) {
  SetOption(kOptionCutOnClear, 1);
  const std::string path = Path();
  Created file(KeyedParameters({2}, 500, 100, MapBased()), path);
  Populate(file);
  // The file must start out longer than the 512 + 2 x 1024 bytes a clear can leave here, or the
  // size check below would not prove a cut.
  ASSERT_GT(FileSize(path), 512 + 4 * 1024);
  const std::vector<uint8_t> head = ReadBytes(path, 0, 512);
  ClearKeyedFile(*file, nullptr);
  // The first 512 bytes, then the blocks the clear wrote.
  EXPECT_EQ(FileSize(path), 512 + (MapBased() ? 2 : 1) * 1024);
  // Bytes 256 to 511 are the second header part. The cut must leave them as they were before the
  // clear.
  const std::vector<uint8_t> second = ReadBytes(path, 256, 256);
  EXPECT_EQ(second, std::vector<uint8_t>(head.begin() + 256, head.end()));
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, ClearFileTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("MapBased") : std::string("FixedRecord");
                         });

TEST(ClearSegmentedFile, SegmentsAreForgottenAndClosed) {
  ResetSettings();
  SetOption(kOptionSegmentMegabytes, 1);
  TempDir dir;
  const std::string path = dir.File("file");
  Created file(KeyedParameters({2}, 0, 100, true), path);
  // A 1024-byte map has 1024 - 6 = 1018 entries and the first is its own, so 1017 key blocks fit
  // beside it. The last of these allocations therefore has to open segment 1.
  for (int i = 0; i < 1018; ++i) AllocateBlock(*file, kBlockKey);
  ASSERT_EQ(file->header[kh::kSegmentCount], 1);
  ASSERT_GT(file->segmentDescriptors[1], 0);
  EndUpdate(*file);
  ClearKeyedFile(*file, nullptr);
  EXPECT_EQ(file->header[kh::kSegmentCount], 0);
  EXPECT_EQ(file->segmentDescriptors[1], 0);
  // The size limit of the main file survives the clear; only the segments beyond it go.
  EXPECT_EQ(file->segmentSize, 512u + 1018 * 1024);
  EXPECT_EQ(ReadBytes(path, 248, 1)[0], 0);
  // The file grows in the main file again.
  BeginUpdate(*file);
  // 1536 is the block right after the fresh map at 512. A leftover segment count or descriptor
  // could send this allocation elsewhere.
  EXPECT_EQ(AllocateBlock(*file, kBlockKey).address, 1536u);
  EndUpdate(*file);
}

class ClearIndexedTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSettings(); }
  std::unique_ptr<FileControl> Make(int records) {
    CreateParameters p;
    p.kind = kKindIndexed;
    p.records = records;
    p.recordLength = 50;
    auto file = CreateKeyedOrIndexed(p, path_);
    // Some records written, and the count to match.
    WriteBytes(path_, std::vector<uint8_t>(50 * 12, 0xAA), 512);
    std::vector<uint8_t> count(4);
    // The count goes straight to disk, past the control. Twelve records are deliberately more than
    // the limit of ten used below.
    Be32(count, 0, 12);
    WriteBytes(path_, count, 14);
    return file;
  }
  TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::string path_ = dir_.File("indexed");
};

TEST_F(ClearIndexedTest, WithoutALimitOnlyTheHeaderIsLeft) {
  auto file = Make(0);
  Channel channel;
  // The channel stands at record 7, byte 862, so that a return to index 0 and byte 512 is visible.
  channel.currentIndex = 7;
  channel.byteOffset = 512 + 7 * 50;
  ClearIndexedFile(*file, &channel);
  // A new indexed file has 512 header bytes; the clear keeps only the first 256. Records still
  // begin at 512, as the channel's offset shows.
  EXPECT_EQ(FileSize(path_), 256);
  const std::vector<uint8_t> h = ReadBytes(path_, 0, 256);
  EXPECT_EQ(std::string(h.begin(), h.begin() + 8), "[Dqeind]");
  EXPECT_EQ(ReadBe32(&h[14]), 0u);
  EXPECT_EQ(h[9], 50);
  EXPECT_EQ(channel.currentIndex, 0);
  EXPECT_EQ(channel.byteOffset, 512);
  EXPECT_EQ(file->recordCount, 0);
  CloseCreatedFile(*file);
}

TEST_F(ClearIndexedTest, WithALimitTheLimitsRecordsAreZeroAgain) {
  auto file = Make(10);
  ClearIndexedFile(*file, nullptr);
  EXPECT_EQ(FileSize(path_), 512 + 12 * 50);  // not cut
  const std::vector<uint8_t> records = ReadBytes(path_, 512, 12 * 50);
  // The limit of 10 covers 10 x 50 = 500 bytes. The two records beyond it keep their 0xAA bytes,
  // because this form zeroes up to the limit and does not shorten the file.
  for (size_t i = 0; i < records.size(); ++i) ASSERT_EQ(records[i], i < 500 ? 0 : 0xAA) << i;
  EXPECT_EQ(ReadBe32(ReadBytes(path_, 14, 4).data()), 0u);
  EXPECT_EQ(ReadBe32(ReadBytes(path_, 10, 4).data()), 10u);
  CloseCreatedFile(*file);
}

TEST_F(ClearIndexedTest, ShortHeaderIsEndOfFile) {
  auto file = Make(0);
  // 100 bytes are fewer than the 256 of the header, so the clear cannot read it whole and must
  // report error 2.
  ASSERT_EQ(::truncate(path_.c_str(), 100), 0);
  EXPECT_EQ(ErrorOf([&] { ClearIndexedFile(*file, nullptr); }), 2);
  CloseCreatedFile(*file);
}

}  // namespace
}  // namespace velk::store::testing
