// The FileControl fields an open derives from a keyed header.
#include "store/keyed_geometry.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/file_control.h"
#include "store_test_support.h"

namespace velk::store {
namespace {

using testing::ErrorOf;
using testing::KeyedSpec;

TEST(KeyedGeometry, MapBasedFileOfOneKilobyteBlocks) {
  std::vector<uint8_t> h = testing::KeyedHeaderBytes(KeyedSpec{.mapBased = true, .recordLength = 100, .keyLength = 10});
  h[242] = 80;   // FillPercent
  h[255] = 0x01; // one more image byte
  FileControl f;
  LoadKeyedGeometry(f, h.data());
  EXPECT_EQ(f.fileType, 2);
  EXPECT_EQ(f.blockSize, 1024);
  EXPECT_EQ(f.mapEntries, 1018);
  // 80 percent of 1018 is 814.4, and the fraction is dropped.
  EXPECT_EQ(f.fillThreshold, 814);
  EXPECT_EQ(f.recordLength, 100);
  EXPECT_EQ(f.keyLength, 10);
  // The stored size is 100 for the record, 10 for the key and 3 more bytes. The image of a
  // map-based file adds 4, and header byte 255 adds the last 1.
  EXPECT_EQ(f.storedRecordSize, 113);
  EXPECT_EQ(f.recordImageSize, 113 + 4 + 1);
  EXPECT_EQ(f.stamp, 0x01020304u);
  EXPECT_EQ(f.password, &f.passwordState);
  // 0x7FFFF000 in whole groups of 1018 blocks, plus 512.
  const uint32_t group = 1018u * 1024u;
  // The limit leaves room for 2060 whole groups of 1,042,432 bytes. The 512 is taken off before
  // the division and added back after it, so a segment always ends on a group boundary.
  EXPECT_EQ(f.segmentSize, group * ((0x7FFFF000u - 512) / group) + 512);
}

TEST(KeyedGeometry, SegmentSizeFollowsOptionFive) {
  testing::ResetSettings();
  testing::SetOption(kOptionSegmentMegabytes, 1);
  std::vector<uint8_t> h = testing::KeyedHeaderBytes(KeyedSpec{.mapBased = true});
  FileControl f;
  LoadKeyedGeometry(f, h.data());
  // One megabyte less 512 is 1,048,064 bytes, just enough for one group of 1,042,432.
  EXPECT_EQ(f.segmentSize, 1018u * 1024u + 512) << "at least one whole group";
  testing::SetOption(kOptionSegmentMegabytes, 2000);
  LoadKeyedGeometry(f, h.data());
  const uint32_t group = 1018u * 1024u;
  EXPECT_EQ(f.segmentSize, group * ((2000u * 1048576u - 512) / group) + 512);
  testing::ResetSettings();

  // The same FileControl is loaded again, so the load must reset the map and segment fields to 0
  // instead of leaving the earlier values.
  h = testing::KeyedHeaderBytes(KeyedSpec{});
  LoadKeyedGeometry(f, h.data());
  EXPECT_EQ(f.segmentSize, 0u) << "fixed-record files have no segments";
  EXPECT_EQ(f.mapEntries, 0);
  EXPECT_EQ(f.storedRecordSize, 113);
  EXPECT_EQ(f.recordImageSize, 113);
}

TEST(KeyedGeometry, SmallRecordsStillTakeFiveBytes) {
  std::vector<uint8_t> h = testing::KeyedHeaderBytes(KeyedSpec{.recordLength = 0, .keyLength = 1});
  FileControl f;
  LoadKeyedGeometry(f, h.data());
  // The sum would be 0 + 1 + 3 = 4, but the stored size doesn't go below 5. The image size has no
  // such minimum and stays 4.
  EXPECT_EQ(f.storedRecordSize, 5);
  EXPECT_EQ(f.recordImageSize, 4);
}

TEST(KeyedGeometry, SeparatorAndUpdateCheck) {
  std::vector<uint8_t> h = testing::KeyedHeaderBytes(KeyedSpec{.updateCount = 0x01020304});
  h[241] |= 0x08;
  h[247] = '|';
  FileControl f;
  LoadKeyedGeometry(f, h.data());
  EXPECT_EQ(f.separator, '|');
  EXPECT_TRUE(f.fileFlags & 0x40);
  EXPECT_EQ(f.seenUpdateCount, 0x01020304u);
  // With this bit of byte 254 flipped, the update check no longer holds and the load clears bit 6
  // in fileFlags, while the header image keeps it.
  h[254] ^= 0x80;
  LoadKeyedGeometry(f, h.data());
  EXPECT_FALSE(f.fileFlags & 0x40);
  EXPECT_EQ(f.header[241] & 0x40, 0x40) << "only the copy in fileFlags loses bit 6";
  // The assignment also clears 0x08, so the separator byte is ignored and 0x10 alone gives -1.
  h[241] = 0x10;
  LoadKeyedGeometry(f, h.data());
  EXPECT_EQ(f.separator, -1);
}

TEST(KeyedGeometry, StampSubstituteComesFromGeometryAndDescriptors) {
  std::vector<uint8_t> h = testing::KeyedHeaderBytes(KeyedSpec{.creationStamp = 0, .keyLength = 10});
  FileControl a, b;
  LoadKeyedGeometry(a, h.data());
  // B + low byte of KeyLength + fillThreshold + storedRecordSize + descriptor
  // bytes (the item 00 FF 00 0A and the end mark 0xFF).
  EXPECT_EQ(a.stamp, 1024u + 10 + 0 + 113 + 0xFF + 10 + 0xFF);
  LoadKeyedGeometry(b, h.data());
  EXPECT_EQ(a.stamp, b.stamp);
  // Adding 1 to a descriptor byte raises the sum by exactly 1, so files with different descriptors
  // can get different stamps.
  h[110] = 1;
  LoadKeyedGeometry(b, h.data());
  EXPECT_EQ(b.stamp, a.stamp + 1);
}

TEST(KeyedGeometry, HeadersNoCreationWritesGiveError17) {
  struct Case {
    size_t offset;
    uint8_t value;
  };
  // Each case changes one byte of a header that otherwise loads, so error 17 can only come from
  // that byte.
  for (Case c : {Case{240, 63}, Case{240, 0xFF}, Case{240, 0x80}, Case{8, 0x80}, Case{18, 0xFF}}) {
    std::vector<uint8_t> h = testing::KeyedHeaderBytes(KeyedSpec{});
    h[c.offset] = c.value;
    FileControl f;
    EXPECT_EQ(ErrorOf([&] { LoadKeyedGeometry(f, h.data()); }), 17) << c.offset;
  }
}

}  // namespace
}  // namespace velk::store
