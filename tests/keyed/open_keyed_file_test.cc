// The open of a keyed file: the FileControl built from header bytes laid out
// by hand, the handle's key position table and buffers, corrupt and truncated
// headers, sharing, and a release whose write-back fails.
#include "keyed/open_keyed_file.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "keyed/key_positions.h"
#include "platform/platform.h"
#include "store/block_cache.h"
#include "store/channel.h"
#include "store/directory_state.h"
#include "store/file_control.h"
#include "store/file_open.h"
#include "store/file_release.h"
#include "store/keyed_file_list.h"
#include "store/open_request.h"
#include "store/update_protocol.h"
#include "tests/store/store_test_support.h"

namespace velk::keyed {
namespace {

using store::FileControl;
using store::testing::BlockBytes;
using store::testing::Be16;
using store::testing::Be32;
using store::testing::ErrorOf;
using store::testing::KeyedHeaderBytes;
using store::testing::KeyedSpec;
using store::testing::HeaderLockFree;
using store::testing::ReadBytes;
using store::testing::TempDir;
using store::testing::WriteBytes;

// F_GETFD fails with -1 for a number that is not open, so this probes the descriptor without
// changing it. The system may give a closed number to a later open, so ask before opening anything
// else.
bool DescriptorOpen(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

// Compares addresses only and never reads through `file`.
bool OnKeyedList(const FileControl* file) {
  for (FileControl* f = store::KeyedFileListHead(); f != nullptr; f = f->nextKeyedFile) {
    if (f == file) return true;
  }
  return false;
}

// Opens that own a FileControl are recorded in opened_ and destroyed once in TearDown. The channel
// table is global and outlives a test, so it is cleared there too.
class OpenKeyedFileTest : public ::testing::Test {
 protected:
  void SetUp() override { store::testing::ResetSettings(); }
  void TearDown() override {
    // The controls go first, because destroying one still needs its channel; only then are the
    // channels reset.
    for (auto& [file, channel] : opened_) store::DestroyFileControl(file, *channel);
    for (store::Channel& c : store::ChannelTable()) c = store::Channel{};
  }

  // Writes `header` as the file and opens it as the core's open would.
  FileControl& OpenBytes(const std::vector<uint8_t>& header, int channelIndex = 0) {
    WriteBytes(path_, header);
    return OpenPath(channelIndex);
  }

  // Passing `shared` opens no new descriptor and records nothing in opened_, since the first open
  // of that control already did.
  FileControl& OpenPath(int channelIndex = 0, FileControl* shared = nullptr) {
    // The request points into this member, so the bytes outlive the call; the next OpenPath
    // replaces them. Only 256 bytes are handed over.
    header_ = ReadBytes(path_, 0, 256);
    store::OpenRequest request;
    request.header = header_.data();
    if (shared == nullptr) {
      // Stored before OpenKeyedFile runs, so that a test can still check the descriptor after the
      // open has thrown.
      lastDescriptor_ = platform::OpenFile(path_.c_str(), platform::Access::kReadWrite,
                                           platform::Share::kFull);
      request.descriptor = lastDescriptor_;
    }
    request.channel = &store::ChannelTable()[channelIndex];
    request.path = path_.c_str();
    request.shared = shared;
    FileControl& file = OpenKeyedFile(request);
    // Reached only when the open succeeded; a failed open leaves nothing here for TearDown to
    // destroy.
    if (shared == nullptr) opened_.push_back({&file, request.channel});
    return file;
  }

  // The error of an open that must fail; its descriptor must be closed.
  int FailingOpen(const std::vector<uint8_t>& header) {
    WriteBytes(path_, header);
    const int error = ErrorOf([&] { OpenPath(); });
    EXPECT_FALSE(DescriptorOpen(lastDescriptor_));
    // Expects an empty list, so this helper suits only tests that hold no other keyed file open.
    EXPECT_EQ(store::KeyedFileListHead(), nullptr);
    return error;
  }

  TempDir dir_;
  std::string path_ = dir_.File("CUST");
  std::vector<uint8_t> header_;
  int lastDescriptor_ = -1;
  std::vector<std::pair<FileControl*, store::Channel*>> opened_;
};

TEST_F(OpenKeyedFileTest, MapBasedGeometryWithTheSmallestBlocks) {
  std::vector<uint8_t> h = KeyedHeaderBytes(KeyedSpec{.blockSizeCode = 0, .mapBased = true});
  h[242] = 80;   // FillPercent
  h[255] = 0x01;  // ExtraFlags bit 0: one more image byte
  FileControl& file = OpenBytes(h);
  EXPECT_EQ(file.blockSize, 1024);
  // One map byte per block after the 6-byte block header: 1024 - 6 = 1018.
  EXPECT_EQ(file.mapEntries, 1018);
  // 80 percent of 1018 is 814.4, rounded down.
  EXPECT_EQ(file.fillThreshold, 814);
  EXPECT_EQ(file.storedRecordSize, 113);
  EXPECT_EQ(file.recordImageSize, 113 + 4 + 1);
  EXPECT_EQ(file.pool.size(), 7u) << "option 4 plus 2 for map-based files";
  // A segment is a 512-byte header and whole groups of 1018 blocks. A group is 1042432 bytes and
  // 2060 of them fit below the limit, which gives 2147410432 bytes, still within a signed 32-bit
  // offset.
  EXPECT_EQ(file.segmentSize, 1018u * 1024 * ((0x7FFFF000u - 512) / (1018u * 1024)) + 512);
  EXPECT_EQ(file.descriptor, lastDescriptor_);
  // Segment 0 is the main file itself, so it shares the descriptor and needs no second open.
  EXPECT_EQ(file.segmentDescriptors[0], lastDescriptor_);
  // This points into the same object, so a FileControl has to stay at its address.
  EXPECT_EQ(file.password, &file.passwordState);
  EXPECT_EQ(file.handleCount, 0) << "the caller counts the handles";
  EXPECT_TRUE(OnKeyedList(&file));
  EXPECT_FALSE(file.flags & store::kFlagHeaderLocked);
}

TEST_F(OpenKeyedFileTest, FixedRecordFilesHaveNoMapsOrSegments) {
  // The segment option and the fill percent below are set on purpose, to show that a fixed-record
  // file ignores both.
  store::testing::SetOption(store::kOptionSegmentMegabytes, 1);
  std::vector<uint8_t> h = KeyedHeaderBytes(KeyedSpec{.blockSizeCode = 3});
  h[242] = 80;
  FileControl& file = OpenBytes(h);
  // The block size is (code + 1) * 1024, so code 3 gives 4096.
  EXPECT_EQ(file.blockSize, 4096);
  EXPECT_EQ(file.mapEntries, 0);
  EXPECT_EQ(file.fillThreshold, 0);
  EXPECT_EQ(file.segmentSize, 0u);
  EXPECT_EQ(file.recordImageSize, 113);
}

TEST_F(OpenKeyedFileTest, SegmentSizeFollowsOptionFive) {
  store::testing::SetOption(store::kOptionSegmentMegabytes, 1);
  FileControl& file = OpenBytes(KeyedHeaderBytes(KeyedSpec{.blockSizeCode = 0, .mapBased = true}));
  const uint32_t group = 1018u * 1024;
  // One megabyte is 1048576 bytes, which holds one group of 1042432 and the header but not two
  // groups, so the size is 1042944.
  EXPECT_EQ(file.segmentSize, group * 1 + 512) << "at least one group";
}

TEST_F(OpenKeyedFileTest, ZeroCreationStampGetsTheSubstitute) {
  std::vector<uint8_t> h = KeyedHeaderBytes(KeyedSpec{.blockSizeCode = 1, .mapBased = true,
                                                      .creationStamp = 0, .keyLength = 0x0A});
  h[242] = 50;
  FileControl& file = OpenBytes(h);
  uint32_t descriptorSum = 0;
  // Adds up the 128 descriptor bytes at 104 to 231, the first descriptor part only.
  for (int i = 104; i < 232; ++i) descriptorSum += h[i];
  // Rounded down like the threshold itself: 50 * 2042 / 100 = 1021.
  const uint32_t fill = 50 * (2048 - 6) / 100;
  EXPECT_EQ(file.fillThreshold, int32_t(fill));
  // The substitute is a plain sum, here 2048 + 10 + 1021 + 113 = 3192 plus the descriptor bytes.
  EXPECT_EQ(file.stamp, 2048 + 0x0A + fill + 113 + descriptorSum);

  // Another file of the same geometry and descriptors: the same stamp.
  path_ = dir_.File("COPY");
  // Channel 1, because the first file still holds channel 0. The substitute depends on geometry
  // and descriptors alone, so it cannot tell two such files apart.
  FileControl& copy = OpenBytes(h, 1);
  EXPECT_EQ(copy.stamp, file.stamp);

  // The stamp is big-endian at 232 to 235; setting its last byte alone makes it 0x77.
  h[232 + 3] = 0x77;  // a real CreationStamp is taken as it is
  path_ = dir_.File("STAMPED");
  EXPECT_EQ(OpenBytes(h, 2).stamp, 0x77u);
}

TEST_F(OpenKeyedFileTest, UpdateCheckMismatchIsClearedInMemoryThenOnDisk) {
  std::vector<uint8_t> h = KeyedHeaderBytes(KeyedSpec{.updateCount = 0x01020304});
  // Makes sure the header starts with the flag set; otherwise the check below that it was cleared
  // would prove nothing.
  ASSERT_TRUE(h[241] & 0x40);
  h[253] ^= 0x01;  // no longer matches UpdateCount
  FileControl& file = OpenBytes(h);
  // The open clears the flag in fileFlags only. The disk keeps it until an update writes the
  // header, which the second half of the test brings about.
  EXPECT_FALSE(file.fileFlags & 0x40);
  EXPECT_TRUE(file.header[241] & 0x40) << "the header copy is as on disk";

  store::BeginUpdate(file);
  file.channel = &store::ChannelTable()[0];
  // Marks the header as changed before the update ends, so that there is a header to write back.
  file.headerDirty = true;
  store::EndUpdate(file);
  store::EndCall(file);
  const std::vector<uint8_t> disk = ReadBytes(path_, 0, 256);
  EXPECT_FALSE(disk[241] & 0x40);
  EXPECT_EQ(disk[253], 0);
  EXPECT_EQ(disk[254], 0);
  // The update count is little-endian, unlike the lengths at 8 and 18. One update raised it by
  // one, from 0x01020304 to 0x01020305.
  EXPECT_EQ(store::testing::ReadLe32(&disk[36]), 0x01020305u);
}

TEST_F(OpenKeyedFileTest, MatchingUpdateCheckIsKept) {
  FileControl& file = OpenBytes(KeyedHeaderBytes(KeyedSpec{.updateCount = 0x01020304}));
  EXPECT_TRUE(file.fileFlags & 0x40);
  EXPECT_EQ(file.seenUpdateCount, 0x01020304u);
}

TEST_F(OpenKeyedFileTest, EmptyDescriptorIsOneKeyZeroOfKeyLength) {
  std::vector<uint8_t> h = KeyedHeaderBytes(KeyedSpec{.keyLength = 12});
  // All zeros, with no 0xFF end item, also counts as an empty descriptor. The open then makes up
  // one key from the 12 bytes of the outside key.
  std::fill(h.begin() + 104, h.begin() + 232, 0);
  FileControl& file = OpenBytes(h);
  const KeyTables& t = KeyTablesOf(file);
  EXPECT_EQ(t.keyCount, 1);
  ASSERT_EQ(SegmentsOfKey(t, 0).size(), 1u);
  EXPECT_EQ(SegmentsOfKey(t, 0)[0].fieldNumber, kFieldOutsideKey);
  EXPECT_EQ(SegmentLength(SegmentsOfKey(t, 0)[0]), 12);
  EXPECT_EQ(file.lastKey, 0);
  KeyPositionTable& positions = KeyPositionsOf(store::ChannelTable()[0]);
  ASSERT_NE(positions.positions[0].keyValue, nullptr);
  EXPECT_EQ(positions.positions[0].keyValue[0], kBeforeFirstEntry);
  // Only keys that the file has get a buffer; the other table entries stay null.
  EXPECT_EQ(positions.positions[1].keyValue, nullptr);
}

// Descriptor items, four bytes each: key, field, offset, length.
void PutItem(std::vector<uint8_t>& h, size_t at, uint8_t key, uint8_t field, uint8_t offset,
             uint8_t length) {
  // In an ordinary item the upper four bits of this byte hold bits 8 to 11 of the offset, so a
  // bare key number is right only for offsets below 256. The value 0xFE marks an extension item
  // instead.
  h[at] = key;
  h[at + 1] = field;
  h[at + 2] = offset;
  h[at + 3] = length;
}

TEST_F(OpenKeyedFileTest, ChannelGetsAKeyValueBufferPerKeyInsideTheKeyArea) {
  std::vector<uint8_t> h = KeyedHeaderBytes(KeyedSpec{.recordLength = 60, .keyLength = 8});
  PutItem(h, 104, 0, 255, 0, 8);   // key 0: the outside key
  PutItem(h, 108, 1, 0, 0, 10);    // key 1: two segments of the data
  PutItem(h, 112, 1, 0, 20, 6);
  // The top bit of the length byte means descending and the lower seven hold the length, 3.
  PutItem(h, 116, 2, 0, 40, 0x80 | 3);  // key 2: descending
  h[120] = 0xFF;
  store::Channel& channel = store::ChannelTable()[4];
  FileControl& file = OpenBytes(h, 4);
  const KeyTables& t = KeyTablesOf(file);
  ASSERT_EQ(t.keyCount, 3);
  EXPECT_EQ(file.lastKey, 2);
  EXPECT_EQ(file.keyAreaSize, t.keyAreaSize);
  EXPECT_EQ(file.channel, &channel);

  KeyPositionTable& p = KeyPositionsOf(channel);
  const uint8_t* begin = p.keyArea.data();
  const uint8_t* end = begin + p.keyArea.size();
  ASSERT_EQ(p.keyArea.size(), size_t(file.keyAreaSize));
  EXPECT_EQ(p.foundKey, begin);
  EXPECT_EQ(p.searchKey, begin + t.largestKeyTotal);
  // The key area starts with two buffers of the largest key total, for the found and the searched
  // key. The value buffers of the keys follow without gaps.
  const uint8_t* next = begin + 2 * t.largestKeyTotal;
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(p.positions[k].keyValue, next) << k;
    EXPECT_EQ(p.positions[k].keyValue[0], kBeforeFirstEntry) << k;
    // The extra byte is the length byte in front of the key bytes, where kBeforeFirstEntry is
    // stored. Keys after key 0 also count 4 bytes of record address, so the sizes are 8, 10 + 6 +
    // 4 = 20 and 3 + 4 = 7, and the buffers take 9, 21 and 8 bytes.
    next += t.keys[k].keySize + 1;
    EXPECT_LE(next, end) << k;
  }
  for (int k = 3; k < kMaxKeys; ++k) EXPECT_EQ(p.positions[k].keyValue, nullptr) << k;
  EXPECT_EQ(p.currentRecord, 0u);

  // The three record buffers have the same size, that of a record image.
  EXPECT_EQ(channel.recordImage.size(), size_t(file.recordImageSize));
  EXPECT_EQ(channel.recordCopy.size(), size_t(file.recordImageSize));
  EXPECT_EQ(channel.workImage.size(), size_t(file.recordImageSize));
  // Data, outside key and 3 bytes of status and length: 71.
  EXPECT_EQ(channel.storedRecordSize, 60 + 8 + 3);
}

TEST_F(OpenKeyedFileTest, DescriptorItemsContinueInTheSecondPart) {
  std::vector<uint8_t> h = KeyedHeaderBytes(KeyedSpec{.recordLength = 200, .keyLength = 0});
  // 32 items of 4 bytes fill the 128 bytes of the first part exactly, leaving no room there for an
  // end item.
  for (int i = 0; i < 32; ++i) PutItem(h, 104 + 4 * i, 0, 0, uint8_t(i), 1);  // key 0: 32 bytes
  PutItem(h, 256, 1, 0, 100, 7);
  PutItem(h, 260, 2, 0, 120, 9);
  h[264] = 0xFF;
  // This flag announces the second part at 256. The request carries only 256 header bytes, so the
  // open has to read that part from the file itself.
  h[241] |= 0x02;
  FileControl& file = OpenBytes(h);
  const KeyTables& t = KeyTablesOf(file);
  EXPECT_EQ(t.keyCount, 3);
  EXPECT_EQ(t.keys[0].keySize, 32);
  // 9 segment bytes and the 4-byte record address that keys after key 0 carry; key 0 above has
  // none.
  EXPECT_EQ(t.keys[2].keySize, 9 + 4);
  EXPECT_EQ(file.lastKey, 2);
}

TEST_F(OpenKeyedFileTest, UnreadableSecondPartIsAnInputOutputError) {
  std::vector<uint8_t> h = KeyedHeaderBytes(KeyedSpec{});
  h[241] |= 0x02;
  // The first 256 bytes stay whole, so the failure comes from reading the second part and not from
  // the header.
  h.resize(300);  // the second part stops after 44 bytes, for every attempt
  EXPECT_EQ(FailingOpen(h), 3);
}

TEST_F(OpenKeyedFileTest, CorruptHeadersGiveErrorNumbersAndLeaveNothingOpen) {
  struct Case {
    const char* name;
    void (*corrupt)(std::vector<uint8_t>&);
    int expected;
  };
  // Code c means (c + 1) * 1024 bytes, so 63 would give 65536 and 0xFF, taken as -1, would give 0.
  // Lengths are signed 16-bit values, which makes 0x8000 and 0xFFFF negative.
  const Case cases[] = {
      {"block size code 63", [](std::vector<uint8_t>& h) { h[240] = 63; }, 17},
      {"block size code -1", [](std::vector<uint8_t>& h) { h[240] = 0xFF; }, 17},
      {"negative record length", [](std::vector<uint8_t>& h) { Be16(h, 8, 0x8000); }, 17},
      {"negative key length", [](std::vector<uint8_t>& h) { Be16(h, 18, 0xFFFF); }, 17},
      {"key length 200", [](std::vector<uint8_t>& h) { Be16(h, 18, 200); }, 17},
      {"no key 0", [](std::vector<uint8_t>& h) { PutItem(h, 104, 1, 0, 0, 4); }, 17},
      {"extension item first", [](std::vector<uint8_t>& h) { PutItem(h, 104, 0xFE, 0, 0, 4); }, 116},
      {"segment beyond the record",
       [](std::vector<uint8_t>& h) { PutItem(h, 104, 0, 0, 99, 4); }, 116},
      {"key items apart",
       [](std::vector<uint8_t>& h) {
         // Key 0 comes back after key 1; the items of one key must stand together.
         PutItem(h, 104, 0, 0, 0, 4);
         PutItem(h, 108, 1, 0, 4, 4);
         PutItem(h, 112, 0, 0, 8, 4);
         h[116] = 0xFF;
       },
       117},
      {"key longer than 255 bytes",
       [](std::vector<uint8_t>& h) {
         // Each segment fits the seven length bits, but together they make 300 bytes, more than a
         // one-byte key length can express.
         for (int i = 0; i < 3; ++i) PutItem(h, 104 + 4 * i, 0, 255, 0, 100);
         h[116] = 0xFF;
       },
       17},
  };
  for (const Case& c : cases) {
    // A fresh header for each case, so that one corruption does not carry into the next.
    std::vector<uint8_t> h = KeyedHeaderBytes(KeyedSpec{});
    c.corrupt(h);
    EXPECT_EQ(FailingOpen(h), c.expected) << c.name;
  }
}

// A directory block at 512 with the chain's head record (slot 1) and the
// name of key 1 (slot 2), laid out by hand.
std::vector<uint8_t> DirectoryBlock(uint8_t slotCount) {
  std::vector<uint8_t> b = BlockBytes(1024, 0xFB, 512);
  // Left to the caller, so that a test can declare fewer slots than the block really has.
  b[5] = slotCount;
  // Next record 0x0202, which is block 512 plus slot 2; no previous one; length 19, made of 10
  // link and length bytes and the 9-byte entry. The name record below points back to 0x0201 and
  // has 10 + 7 + 7 = 24 bytes.
  const uint8_t head[] = {0, 0, 0x02, 0x02, 0, 0, 0, 0, 0, 19, 8, '<', 'h', 'e', 'a', 'd', 'e', 'r', '>'};
  const uint8_t name[] = {0, 0, 0, 0, 0, 0, 0x02, 0x01, 0, 24, 6, 'K', 'E', 'Y', '0', '0', '1',
                          6, 'R', 'e', 'g', 'i', 'o', 'n'};
  // Records are packed down from the block's end: slot 1 starts at 1005 and slot 2 at 981.
  std::memcpy(&b[1024 - 19], head, sizeof head);
  std::memcpy(&b[1024 - 19 - 24], name, sizeof name);
  // The slot table ends at byte 12 and the records begin at 981, so 969 bytes are free.
  Be16(b, 6, 1024 - 19 - 24 - 12);  // free bytes between the slot table and the records
  Be16(b, 8, 1024 - 19 - 6);        // slot 1, counted from byte 6
  Be16(b, 10, 1024 - 19 - 24 - 6);  // slot 2
  return b;
}

TEST_F(OpenKeyedFileTest, TheDirectoryIsLoadedUnderTheHeaderLock) {
  std::vector<uint8_t> h = KeyedHeaderBytes(KeyedSpec{.endOfFile = 1536});
  // A record address is the block address plus the slot number, which works because blocks start
  // at multiples of 256.
  Be32(h, 243, 512 + 1);  // DirectoryHead: slot 1 of the block at 512
  WriteBytes(path_, h);
  WriteBytes(path_, DirectoryBlock(2), 512);
  FileControl& file = OpenPath();
  EXPECT_EQ(file.directoryHead, 513);
  ASSERT_NE(file.directory, nullptr);
  ASSERT_EQ(file.directory->keyNames.size(), 1u);
  EXPECT_EQ(file.directory->keyNames[0].key, 1);
  EXPECT_EQ(file.directory->keyNames[0].name, "Region");
  EXPECT_TRUE(file.flags & store::kFlagHeaderLocked) << "the end of the call releases it";
  EXPECT_FALSE(HeaderLockFree(path_));
}

TEST_F(OpenKeyedFileTest, AMalformedDirectoryEndsTheOpen) {
  std::vector<uint8_t> h = KeyedHeaderBytes(KeyedSpec{.endOfFile = 1536});
  Be32(h, 243, 512 + 1);
  WriteBytes(path_, h);
  WriteBytes(path_, DirectoryBlock(0), 512);  // slot 1 beyond the slot count
  // FailingOpen would write the header bytes alone, so the same checks are made here on a file
  // that has its directory block.
  EXPECT_EQ(ErrorOf([&] { OpenPath(); }), 114);
  EXPECT_FALSE(DescriptorOpen(lastDescriptor_));
  EXPECT_EQ(store::KeyedFileListHead(), nullptr);
  EXPECT_TRUE(HeaderLockFree(path_)) << "the header lock went with the failed open";
}

TEST_F(OpenKeyedFileTest, AFileWithoutADirectoryTakesNoLock) {
  FileControl& file = OpenBytes(KeyedHeaderBytes(KeyedSpec{}));
  // The directory object exists even when the file has none, just with no names in it.
  ASSERT_NE(file.directory, nullptr);
  EXPECT_TRUE(file.directory->keyNames.empty());
  EXPECT_FALSE(file.flags & store::kFlagHeaderLocked);
}

TEST_F(OpenKeyedFileTest, ASharedOpenOnlySetsUpItsChannel) {
  FileControl& file = OpenBytes(KeyedHeaderBytes(KeyedSpec{}), 0);
  // Plays the part of the caller, which counts the handles; the open itself leaves the count
  // alone.
  file.handleCount = 1;
  FileControl* keyedHead = store::KeyedFileListHead();
  FileControl& again = OpenPath(1, &file);
  EXPECT_EQ(&again, &file);
  // The control follows the channel of the latest open, while each channel keeps engine state of
  // its own.
  EXPECT_EQ(file.channel, &store::ChannelTable()[1]);
  EXPECT_NE(store::ChannelTable()[1].engineState, nullptr);
  EXPECT_NE(store::ChannelTable()[1].engineState, store::ChannelTable()[0].engineState);
  EXPECT_EQ(store::KeyedFileListHead(), keyedHead) << "listed once";
  EXPECT_EQ(file.nextKeyedFile, nullptr);
  // Back to no handles before TearDown destroys the control.
  file.handleCount = 0;
}

TEST_F(OpenKeyedFileTest, AFailingWriteBackStillReleasesEverything) {
  WriteBytes(path_, KeyedHeaderBytes(KeyedSpec{.endOfFile = 1536}));
  WriteBytes(path_, BlockBytes(1024, 0xFE, 512), 512);
  FileControl& file = OpenPath(0);
  store::BlockBuffer& block = store::ReadBlock(file, 512, 0xFE);
  // A dirty block has to be written during the release, which is where the failure is wanted.
  block.dirty = true;
  // The block's file can no longer be written.
  const int readOnly = platform::OpenFile(path_.c_str(), platform::Access::kReadOnly,
                                          platform::Share::kFull);
  ASSERT_GE(readOnly, 0);
  // Only this buffer gets the read-only descriptor; the file's own stays writable, so the block's
  // write is the one that fails.
  block.osFile = readOnly;
  // The error is reported although the release runs to its end. The control itself survives, which
  // is why it can be examined below and is left to TearDown.
  EXPECT_EQ(ErrorOf([&] { store::ReleaseKeyedFile(file, store::ChannelTable()[0]); }), 8);
  EXPECT_FALSE(OnKeyedList(&file));
  EXPECT_FALSE(file.flags & store::kFlagHeaderLocked);
  EXPECT_TRUE(file.pool.empty());
  // The test opened this descriptor itself, so it closes it, and only after the release has tried
  // to write through it.
  platform::CloseFile(readOnly);
}

}  // namespace
}  // namespace velk::keyed
