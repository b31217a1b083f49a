// Header formats: every field at its documented offset, the magic and tag
// recognition, the update check, segment headers and directory records.
#include "store/file_header.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "store/directory_record.h"
#include "store_test_support.h"

namespace velk::store {
namespace {

using testing::Be16;
using testing::Be32;
using testing::ErrorOf;
using testing::Le32;

// Checks the header and directory code against byte images built by hand, so an offset or byte
// order that drifts shows up as a wrong value. FullKeyedFixture fills a keyed header that one test
// decodes and encodes back. Later tests use smaller images to recognise file types from their
// first eight bytes and to turn a data header into a segment header. The directory tests share
// DirectoryBlock, which plants one record behind slot 1, then locate it or provoke an error
// number. Images live in local vectors, so no bytes pass from one test to the next.
std::vector<uint8_t> FullKeyedFixture() {
  std::vector<uint8_t> h(256, 0);
  std::memcpy(h.data(), "[Dqekey]", 8);
  // The length is signed here: 0xFF38 is 65336, and 65336 - 65536 = -200.
  Be16(h, 8, 0xFF38);        // RecordLength -200
  Be32(h, 10, 5000);         // MaxRecords
  Be32(h, 14, 4321);         // RecordCount
  Be16(h, 18, 12);           // KeyLength
  Be32(h, 24, 0x1200);       // SpaceChain
  Be32(h, 28, 0x1400);       // FreeChain
  Be32(h, 32, 0x8200);       // EndOfFile
  Le32(h, 36, 0x01020304);   // UpdateCount
  // Sixteen distinct roots fill bytes 40 to 103; the last is 0x1000 * 16 = 0x10000, which no
  // longer fits in 16 bits, so a truncated read would show.
  for (int k = 0; k < 16; ++k) Be32(h, 40 + 4 * k, 0x1000u * (k + 1));
  // The descriptors run from 1 to 128 over bytes 104 to 231, so a shift by one byte changes both
  // ends. The last value, 128, also needs an unsigned byte.
  for (int i = 0; i < 128; ++i) h[104 + i] = uint8_t(i + 1);
  Be32(h, 232, 0xCAFEBABE);  // CreationStamp
  Be32(h, 236, 7000);        // RecordLimit
  h[240] = 3;                // BlockSizeCode
  h[241] = 0x4B;             // FileFlags
  h[242] = 80;               // FillPercent
  // This four-byte field starts at an odd offset and ends at 246, so the header cannot be overlaid
  // with a naturally aligned struct.
  Be32(h, 243, 0x2001);      // DirectoryHead
  h[247] = ';';              // SeparatorByte
  h[248] = 2;                // SegmentCount
  Be32(h, 249, 99);          // AutoIncrement
  h[253] = 0x06;             // UpdateCheck
  h[254] = 0x02;
  h[255] = 0x89;             // ExtraFlags
  return h;
}

TEST(KeyedHeader, DecodesEveryFieldAtItsOffsetAndEncodesTheSameBytes) {
  std::vector<uint8_t> h = FullKeyedFixture();
  keyed_header::KeyedHeaderFields f = keyed_header::DecodeHeader(h.data());
  EXPECT_EQ(f.recordLength, -200);
  EXPECT_EQ(f.maxRecords, 5000);
  EXPECT_EQ(f.recordCount, 4321);
  EXPECT_EQ(f.keyLength, 12);
  EXPECT_EQ(f.spaceChain, 0x1200u);
  EXPECT_EQ(f.freeChain, 0x1400u);
  EXPECT_EQ(f.endOfFile, 0x8200u);
  EXPECT_EQ(f.updateCount, 0x01020304u);
  EXPECT_EQ(f.keyRoots[0], 0x1000u);
  EXPECT_EQ(f.keyRoots[15], 0x10000u);
  EXPECT_EQ(f.keyDescriptors[0], 1);
  EXPECT_EQ(f.keyDescriptors[127], 128);
  EXPECT_EQ(f.creationStamp, 0xCAFEBABEu);
  EXPECT_EQ(f.recordLimit, 7000u);
  EXPECT_EQ(f.blockSizeCode, 3);
  EXPECT_EQ(f.fileFlags, 0x4B);
  EXPECT_EQ(f.fillPercent, 80);
  EXPECT_EQ(f.directoryHead, 0x2001u);
  EXPECT_EQ(f.separatorByte, ';');
  EXPECT_EQ(f.segmentCount, 2);
  EXPECT_EQ(f.autoIncrement, 99u);
  EXPECT_EQ(f.updateCheck[0], 0x06);
  EXPECT_EQ(f.updateCheck[1], 0x02);
  EXPECT_EQ(f.extraFlags, 0x89);

  // The 0xEE fill exposes bytes the encoder fails to write. That covers the magic and also bytes
  // 20 to 23, which the fixture leaves at zero and which must come back as zero.
  std::vector<uint8_t> again(256, 0xEE);
  keyed_header::EncodeHeader(f, again.data());
  EXPECT_EQ(again, h);
}

TEST(KeyedHeader, UpdateCountIsLittleEndianAndUpdateCheckXorsItsBytes) {
  std::vector<uint8_t> h(256, 0);
  keyed_header::SetUpdateCount(h.data(), 0x01020304);
  EXPECT_EQ(h[36], 0x04);
  EXPECT_EQ(h[37], 0x03);
  EXPECT_EQ(h[38], 0x02);
  EXPECT_EQ(h[39], 0x01);
  // Setting the count does not refresh the check: bytes 253 and 254 are still zero here. A writer
  // must therefore call StoreUpdateCheck after SetUpdateCount, or the two disagree.
  EXPECT_FALSE(keyed_header::UpdateCheckMatches(h.data()));
  keyed_header::StoreUpdateCheck(h.data());
  // The count is stored as 04 03 02 01, and bytes two apart are combined: 0x04 ^ 0x02 = 0x06 and
  // 0x03 ^ 0x01 = 0x02.
  EXPECT_EQ(h[253], 0x06);
  EXPECT_EQ(h[254], 0x02);
  EXPECT_TRUE(keyed_header::UpdateCheckMatches(h.data()));
}

// A valid code n means (n + 1) * 1024 bytes, so 3 gives 4096. The largest accepted code is 62;
// outside the range the result is 0, which callers must treat as no usable size. The code is taken
// as a signed byte.
TEST(KeyedHeader, BlockSizeCodes) {
  EXPECT_EQ(keyed_header::BlockSizeOfCode(0), 1024);
  EXPECT_EQ(keyed_header::BlockSizeOfCode(3), 4096);
  EXPECT_EQ(keyed_header::BlockSizeOfCode(62), 63 * 1024);
  EXPECT_EQ(keyed_header::BlockSizeOfCode(63), 0);
  EXPECT_EQ(keyed_header::BlockSizeOfCode(0xFF), 0);  // -1
  EXPECT_EQ(keyed_header::BlockSizeOfCode(0x80), 0);  // -128
}

// Bit 0x08 selects the stored byte and wins when 0x10 is set as well. With 0x10 alone the result
// is -1, a value no byte can have, so it stays distinct from the 0 returned when neither bit is
// set.
TEST(KeyedHeader, SeparatorFromFlags) {
  EXPECT_EQ(SeparatorOf(0x08, ';'), ';');
  EXPECT_EQ(SeparatorOf(0x18, ';'), ';');
  EXPECT_EQ(SeparatorOf(0x10, ';'), -1);
  EXPECT_EQ(SeparatorOf(0x00, ';'), 0);
}

TEST(IndexedHeader, DecodesAndEncodesItsFields) {
  std::vector<uint8_t> h(256, 0);
  std::memcpy(h.data(), "[Dqeind]", 8);
  // Unlike the keyed header, this length is unsigned at the same offset; read as a signed 16-bit
  // value, 40000 would turn into -25536.
  Be16(h, 8, 40000);   // RecordLength, unsigned
  Be32(h, 10, 50);
  Be32(h, 14, 11);
  h[18] = 0x08;
  h[19] = '|';
  indexed_header::IndexedHeaderFields f = indexed_header::DecodeHeader(h.data());
  EXPECT_EQ(f.recordLength, 40000);
  EXPECT_EQ(f.maxRecords, 50);
  EXPECT_EQ(f.recordCount, 11);
  EXPECT_EQ(f.fileFlags, 0x08);
  EXPECT_EQ(f.separatorByte, '|');
  std::vector<uint8_t> again(256, 0xEE);
  indexed_header::EncodeHeader(f, again.data());
  EXPECT_EQ(again, h);
}

struct RecogniseCase {
  // Must hold at least eight characters, because the test copies exactly eight bytes and leaves
  // the terminator out.
  const char* first8;
  int expected;
};

// The first four bytes are the magic and the next four the tag. Both must match, otherwise the
// caller's default comes back, which is 1 here. A link file yields -1, so callers must allow for a
// negative type.
TEST(RecogniseFileType, MagicsTagsAndFallback) {
  const RecogniseCase cases[] = {
      {"[Dqekey]", 2},  {"[Dqfkey]", 2},  {"[Sbbkey]", 2}, {"[Sbbind]", 3},
      {"[Dqedev]", 0},  {"[Dqelnk]", -1}, {"[Dqeprg]", 4}, {"[Dqeapr]", 7},
      {"[Dqevdf]", 17}, {"[Dqeky2]", 21},
      {"[DqeKEY]", 1},  // tags compare byte for byte
      {"[Dqeabc]", 1},  // unknown tag: the default
      {"[dqekey]", 1},  // so does the magic
      {"[Dqeseg]", 1},  // a segment file is not a data file
      {"plain te", 1},
  };
  for (const RecogniseCase& c : cases) {
    std::vector<uint8_t> bytes(256, 0);
    std::memcpy(bytes.data(), c.first8, 8);
    EXPECT_EQ(RecogniseFileType(bytes.data(), bytes.size(), 1), c.expected) << c.first8;
  }
}

TEST(RecogniseFileType, BbxFilesAndShortInput) {
  std::vector<uint8_t> bytes(256, 0);
  std::memcpy(bytes.data(), "<<BbX>>", 7);
  // The eighth byte decides: 2 and 6 give type 14, while 3 below falls back to the default. That
  // default is 5 here so that it cannot be mistaken for a recognised type.
  for (int b7 : {2, 6}) {
    bytes[7] = uint8_t(b7);
    EXPECT_EQ(RecogniseFileType(bytes.data(), 256, 5), 14);
  }
  bytes[7] = 3;
  EXPECT_EQ(RecogniseFileType(bytes.data(), 256, 5), 5);
  // Fewer than 256 bytes is error 17 rather than the default: the same bytes passed with length
  // 256 have just returned 5.
  EXPECT_EQ(ErrorOf([&] { RecogniseFileType(bytes.data(), 255, 1); }), 17);
  EXPECT_EQ(ErrorOf([&] { RecogniseFileType(bytes.data(), 0, 1); }), 17);
}

TEST(SegmentHeader, CopyReadsSegTag) {
  std::vector<uint8_t> image(512, 0);
  std::memcpy(image.data(), "[Sbbkey]", 8);
  image[300] = 0x5A;
  // The header is changed in place: the tag becomes "seg]", while the magic "[Sbb" and the data
  // beyond it stay.
  MakeSegmentHeader(image.data());
  EXPECT_EQ(0, std::memcmp(image.data(), "[Sbbseg]", 8));
  EXPECT_EQ(image[300], 0x5A);
  EXPECT_TRUE(IsSegmentTag(image.data() + 4));
  // These tag tests ignore case, unlike RecogniseFileType, and get four bytes with no terminator.
  const uint8_t upper[] = {'S', 'E', 'G', ']'}, link[] = {'L', 'n', 'K', ']'};
  EXPECT_TRUE(IsSegmentTag(upper));
  EXPECT_TRUE(IsLinkTag(link));
  EXPECT_FALSE(IsLinkTag(upper));
}

TEST(DirectoryRecord, KeyNameEntryLayout) {
  // Each string follows its length byte and the key number is padded to three digits: 1 + 6 + 1 +
  // 6 = 14 bytes. The record's own 10 bytes bring that to 24, the length used in the tests below.
  std::vector<uint8_t> entry = BuildKeyNameEntry(7, "Custno");
  const uint8_t expected[] = {6, 'K', 'E', 'Y', '0', '0', '7', 6, 'C', 'u', 's', 't', 'n', 'o'};
  ASSERT_EQ(entry.size(), 14u);
  EXPECT_EQ(0, std::memcmp(entry.data(), expected, 14));
  EXPECT_EQ(entry.size() + kRecordEntry, 24u);  // the record that holds it
}

// A directory block of 1024 bytes with one record in slot 1.
std::vector<uint8_t> DirectoryBlock(int offset, uint16_t storedLength) {
  std::vector<uint8_t> block = testing::BlockBytes(1024, 0xFB, 0x1000);
  block[5] = 1;                  // slot count
  Be16(block, 8, uint32_t(offset));  // slot 1
  size_t start = 6 + size_t(offset);
  // Near the end of the block the record's own bytes may not fit: offset 1010 gives start 1016,
  // and 1016 + 10 passes 1024. Then just the slot is set.
  if (start + 10 <= block.size()) {
    Be32(block, start, 0x2001);
    Be32(block, start + 4, 0x3002);
    Be16(block, start + 8, storedLength);
  }
  return block;
}

TEST(DirectoryRecord, LocatesARecordAndCutsAnOverrunningLength) {
  std::vector<uint8_t> block = DirectoryBlock(1000, 24);
  // The address combines block 0x1000 with slot 1. Offset 1000 leaves 1024 - 6 - 1000 = 18 bytes,
  // so the stored 24 is cut, and the caller's image is changed along with the result.
  DirectoryRecordPlace place = LocateDirectoryRecord(block.data(), 1024, 0x1001);
  EXPECT_EQ(place.start, 1006u);
  EXPECT_EQ(place.length, 18u);  // B - 6 - offset
  EXPECT_EQ(place.next, 0x2001u);
  EXPECT_EQ(place.previous, 0x3002u);
  EXPECT_EQ(block[1006 + 8], 0);
  EXPECT_EQ(block[1006 + 9], 18);  // the cut length is in the image

  // Offset 900 leaves 118 bytes, so the length of 24 stands.
  block = DirectoryBlock(900, 24);
  EXPECT_EQ(LocateDirectoryRecord(block.data(), 1024, 0x1001).length, 24u);
}

// A slot that does not exist gives 114; an unusable offset or length gives 111. A length is cut
// only if at least the record's own 10 bytes fit: offset 1010 leaves 8 and is refused.
TEST(DirectoryRecord, BadSlotsAndOffsetsGiveErrorNumbers) {
  struct Case {
    int offset;
    uint16_t length;
    uint32_t address;
    int error;
  };
  const Case cases[] = {
      {900, 24, 0x1000, 114},   // slot 0
      {900, 24, 0x1002, 114},   // beyond the slot count
      {0, 24, 0x1001, 111},     // offset 0
      {-4, 24, 0x1001, 111},    // negative offset
      {1025, 24, 0x1001, 111},  // beyond the block
      {1024, 24, 0x1001, 111},  // no room for the record's own bytes
      {1010, 24, 0x1001, 111},
      {900, 4, 0x1001, 111},    // a length below the record's own 10 bytes
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> block = DirectoryBlock(c.offset, c.length);
    EXPECT_EQ(ErrorOf([&] { LocateDirectoryRecord(block.data(), 1024, c.address); }), c.error)
        << c.offset << " " << c.address;
  }
}

}  // namespace
}  // namespace velk::store
