#include "keyed/key_definition.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/error.h"
#include "error_of.h"
#include "keyed/key_fixtures.h"

namespace velk::keyed {
namespace {

using testing::Bytes;
using testing::Items;
using testing::Seg;
using velk::testing::ErrorOf;

// The header's two descriptor parts, filled from one item list.
struct HeaderParts {
  std::array<uint8_t, kMainDescriptorBytes> main{};
  std::array<uint8_t, kSecondDescriptorBytes> second{};
};

HeaderParts Parts(const Bytes& items) {
  HeaderParts h;
  for (size_t i = 0; i < items.size() && i < kMainDescriptorBytes + kSecondDescriptorBytes; ++i) {
    if (i < kMainDescriptorBytes) {
      h.main[i] = items[i];
    } else {
      h.second[i - kMainDescriptorBytes] = items[i];
    }
  }
  return h;
}

void ExpectKey(const KeyTables& t, int k, int size, int flags, int count, int first) {
  SCOPED_TRACE("key " + std::to_string(k));
  EXPECT_EQ(t.keys[k].keySize, size);
  EXPECT_EQ(t.keys[k].keyFlags, flags);
  EXPECT_EQ(t.keys[k].segmentCount, count);
  EXPECT_EQ(t.keys[k].firstSegment, first);
}

void ExpectSegment(const SegmentDescriptor& s, int field, int flags, int lengthByte, int offset,
                   int nullByte) {
  EXPECT_EQ(s.fieldNumber, field);
  EXPECT_EQ(s.flags, flags);
  EXPECT_EQ(s.lengthByte, lengthByte);
  EXPECT_EQ(s.offset, offset);
  EXPECT_EQ(s.nullByte, nullByte);
}

TEST(DecodeKeyItems, OutsideKeyOnly) {
  const Bytes items = {0x00, 0xFF, 0x00, 0x0A, 0xFF};
  const KeyTables t = DecodeKeyItems(items, {.recordLength = 100, .keyLength = 10});
  EXPECT_EQ(t.keyCount, 1);
  EXPECT_EQ(t.segmentTotal, 1);
  EXPECT_EQ(t.outsideKeyLength, 10);
  ExpectKey(t, 0, 10, 0, 1, 0);
  ExpectSegment(t.segments[0], 255, 0, 0x0A, 0, 0);
  EXPECT_FALSE(KeyExists(t, 1));
  EXPECT_FALSE(KeyHasSuffix(t, 0));
}

// Every field of both item kinds, all three keys, and the derived sizes.
TEST(DecodeKeyItems, SegmentAndExtensionItems) {
  const Bytes items = {
      0x00, 0xFF, 0x00, 0x0A,  // key 0: the outside key, 10 bytes
      0xFE, 0x20, 0x00, 0x00,  //   M: duplicates, room for a sequence number
      0x01, 0x02, 0x00, 0x86,  // key 1: field 2, offset 0, 6 bytes, descending
      0xFE, 0x03, 0x00, 0x00,  //   C and U
      0x21, 0x00, 0x05, 0x04,  // key 1: the data, offset 0x205, 4 bytes
      0xFE, 0x40, 0x04, 0x20,  //   N and Z, null byte blank
      0x02, 0x00, 0x10, 0x03,  // key 2: the data, offset 16, 3 bytes
      0xFF};
  const KeyTables t = DecodeKeyItems(items, {.recordLength = 600, .keyLength = 10});
  EXPECT_EQ(t.keyCount, 3);
  EXPECT_EQ(t.segmentTotal, 4);
  ExpectKey(t, 0, 14, kKeyDuplicates, 1, 0);
  ExpectKey(t, 1, 14, kKeyUnique, 2, 1);
  ExpectKey(t, 2, 7, 0, 1, 3);
  ExpectSegment(t.segments[0], 255, kSegDuplicates, 0x0A, 0, 0);
  ExpectSegment(t.segments[1], 2, kSegUpper | kSegUnique, 0x86, 0, 0);
  ExpectSegment(t.segments[2], 0, kSegNullSegment | kSegZeroEnds, 0x04, 0x205, 0x20);
  ExpectSegment(t.segments[3], 0, 0, 0x03, 16, 0);
  EXPECT_TRUE(KeyHasSuffix(t, 0));
  EXPECT_EQ(SegmentsOfKey(t, 1).size(), 2u);
  EXPECT_EQ(SegmentsOfKey(t, 1).data(), &t.segments[1]);
  // 4 + (10 + 6 + 4 + 3) + 5 for each change of key; the largest key is 15.
  EXPECT_EQ(t.largestKeyTotal, 15);
  EXPECT_EQ(t.keyAreaSize, 4 + 23 + 10 + 4 * 15);
}

TEST(DecodeKeyItems, EmptyDescriptorStandsForTheOutsideKey) {
  const Bytes items = {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x05, 0xFF};
  const KeyTables t = DecodeKeyItems(items, {.recordLength = 100, .keyLength = 12});
  EXPECT_EQ(t.keyCount, 1);
  EXPECT_EQ(t.segmentTotal, 1);
  ExpectKey(t, 0, 12, 0, 1, 0);
  ExpectSegment(t.segments[0], 255, 0, 12, 0, 0);
}

// A file with neither an outside key nor key segments: its descriptor is
// empty and stands for an outside key of length 0.
TEST(DecodeKeyItems, EmptyDescriptorWithoutOutsideKey) {
  const std::array<uint8_t, kMainDescriptorBytes> main = {0xFF};
  const KeyTables t = DecodeKeyDescriptors(main, {}, {.recordLength = 100, .keyLength = 0});
  EXPECT_EQ(t.keyCount, 1);
  ExpectKey(t, 0, 0, 0, 1, 0);
}

TEST(DecodeKeyItems, ListWithoutKeys) {
  const Bytes items = {0xFF, 0x00, 0x00, 0x01};
  const KeyTables t = DecodeKeyItems(items, {.recordLength = 100, .keyLength = 0});
  EXPECT_EQ(t.keyCount, 0);
  EXPECT_EQ(t.segmentTotal, 0);
  EXPECT_FALSE(KeyExists(t, 0));
}

// Keys are numbered without gaps: a key after a missing one is not a key of
// the file.
TEST(DecodeKeyItems, KeysEndAtTheFirstMissingNumber) {
  const Bytes items = Items({{.key = 0, .length = 2}, {.key = 2, .offset = 2, .length = 3}});
  const KeyTables t = DecodeKeyItems(items, {.recordLength = 10, .keyLength = 0});
  EXPECT_EQ(t.keyCount, 1);
  EXPECT_EQ(t.segmentTotal, 2);
  EXPECT_FALSE(KeyExists(t, 2));
  ExpectKey(t, 2, 0, 0, 0, 0);
}

TEST(DecodeKeyItems, KeysInAnyOrderWhileEachIsConsecutive) {
  const Bytes items = Items({{.key = 1, .length = 2}, {.key = 1, .offset = 2, .length = 2},
                             {.key = 0, .offset = 4, .length = 3}});
  const KeyTables t = DecodeKeyItems(items, {.recordLength = 10, .keyLength = 0});
  EXPECT_EQ(t.keyCount, 2);
  ExpectKey(t, 0, 3, 0, 1, 2);
  ExpectKey(t, 1, 8, 0, 2, 0);
}

// Duplicates flagged on a later segment of key 0 still get room for the
// sequence number, so that key 0's values fit its key buffer.
TEST(DecodeKeyItems, DuplicatesOnALaterSegmentMakeRoom) {
  const Bytes items = Items({{.key = 0, .length = 2},
                             {.key = 0, .offset = 2, .length = 3, .flags = kSegDuplicates},
                             {.key = 1, .length = 2, .flags = kSegDuplicates}});
  const KeyTables t = DecodeKeyItems(items, {.recordLength = 10, .keyLength = 0});
  ExpectKey(t, 0, 9, kKeyDuplicates, 2, 0);
  ExpectKey(t, 1, 6, 0, 1, 2);  // M means nothing on an alternate key
}

TEST(DecodeKeyItems, LargestKeySizeIsAccepted) {
  const Bytes items = Items({{.key = 0, .length = 127}, {.key = 0, .offset = 127, .length = 127},
                             {.key = 0, .offset = 254, .length = 1}});
  const KeyTables t = DecodeKeyItems(items, {.recordLength = 255, .keyLength = 0});
  EXPECT_EQ(t.keys[0].keySize, 255);
  EXPECT_EQ(t.largestKeyTotal, 260);
}

// Segment i of the list: field 0 at offset i, one byte, key i / 4.
Bytes FortyItemList() {
  std::vector<Seg> segs;
  for (int i = 0; i < 40; ++i) segs.push_back({.key = i / 4, .offset = i, .length = 1});
  segs[35].flags = kSegUpper;  // its extension item lies in the second part
  segs[35].nullByte = 0x5A;
  return Items(segs);
}

TEST(DecodeKeyDescriptors, ListContinuesInTheSecondPart) {
  const HeaderParts h = Parts(FortyItemList());
  const KeyTables t = DecodeKeyDescriptors(
      h.main, h.second, {.recordLength = 100, .keyLength = 0, .fileFlags = 0x42});
  EXPECT_EQ(t.keyCount, 10);
  EXPECT_EQ(t.segmentTotal, 40);
  ExpectKey(t, 8, 8, 0, 4, 32);
  ExpectKey(t, 9, 8, 0, 4, 36);
  ExpectSegment(t.segments[35], 0, kSegUpper, 1, 35, 0x5A);
  ExpectSegment(t.segments[39], 0, 0, 1, 39, 0);
}

// Without FileFlags bit 1 the list ends with the main part, whatever the
// second part holds.
TEST(DecodeKeyDescriptors, WithoutContinuationTheMainPartEndsTheList) {
  const HeaderParts h = Parts(FortyItemList());
  const KeyTables t =
      DecodeKeyDescriptors(h.main, h.second, {.recordLength = 100, .keyLength = 0});
  EXPECT_EQ(t.segmentTotal, 32);
  EXPECT_EQ(t.keyCount, 8);
  const KeyDescriptorArea area =
      KeyDescriptorWorkArea(h.main, h.second, {.recordLength = 100, .keyLength = 0});
  EXPECT_EQ(area[128], 0xFF);
  EXPECT_EQ(area[129], 0x00);
  EXPECT_EQ(area[384], 0xFF);
}

// 96 items fill both parts and leave no room for an end item.
TEST(DecodeKeyDescriptors, NinetySixItemsWithoutEndItem) {
  std::vector<Seg> segs;
  for (int i = 0; i < 96; ++i) segs.push_back({.key = i / 6, .offset = i, .length = 1});
  const HeaderParts h = Parts(Items(segs));
  const KeyTables t = DecodeKeyDescriptors(
      h.main, h.second, {.recordLength = 96, .keyLength = 0, .fileFlags = 0x02});
  EXPECT_EQ(t.keyCount, 16);
  EXPECT_EQ(t.segmentTotal, 96);
  ExpectKey(t, 15, 10, 0, 6, 90);
}

TEST(DecodeKeyDescriptors, ShortSecondPartIsAnInputOutputError) {
  const HeaderParts h = Parts(FortyItemList());
  EXPECT_EQ(ErrorOf([&] {
              DecodeKeyDescriptors(h.main, std::span<const uint8_t>(h.second).first(255),
                                   {.recordLength = 100, .keyLength = 0, .fileFlags = 0x02});
            }),
            kErrIo);
}

TEST(DecodeKeyDescriptors, EmptyDescriptorBecomesTheOutsideKeyItem) {
  const std::array<uint8_t, kMainDescriptorBytes> main{};
  const KeyDescriptorArea area =
      KeyDescriptorWorkArea(main, {}, {.recordLength = 50, .keyLength = 20});
  EXPECT_EQ(Bytes(area.begin(), area.begin() + 5), (Bytes{0x00, 0xFF, 0x00, 20, 0xFF}));
  const KeyTables t = DecodeKeyDescriptors(main, {}, {.recordLength = 50, .keyLength = 20});
  ExpectKey(t, 0, 20, 0, 1, 0);
}

struct CorruptCase {
  const char* name;
  Bytes items;
  int recordLength;
  int keyLength;
  int error;
};

Bytes NinetySevenItems() {
  std::vector<Seg> segs;
  for (int i = 0; i < 97; ++i) segs.push_back({.key = i / 7, .offset = i, .length = 1});
  return Items(segs);
}

class CorruptItemsTest : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(CorruptItemsTest, GivesErrorNumber) {
  const CorruptCase& c = GetParam();
  const Bytes items = c.items;  // exactly the bytes, so a read past them is caught
  EXPECT_EQ(ErrorOf([&] {
              DecodeKeyItems(items, {.recordLength = c.recordLength, .keyLength = c.keyLength});
            }),
            c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CorruptItemsTest,
    ::testing::Values(
        CorruptCase{"ExtensionFirst", {0xFE, 0x01, 0x00, 0x05, 0xFF}, 10, 0, 116},
        CorruptCase{"TwoExtensions",
                    {0x00, 0x00, 0x00, 0x04, 0xFE, 0x01, 0x00, 0x00, 0xFE, 0x02, 0x00, 0x00,
                     0xFF},
                    10, 0, 116},
        CorruptCase{"ZeroLength", {0x00, 0x00, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00, 0xFF}, 10, 0,
                    116},
        CorruptCase{"DescendingZeroLength", {0x00, 0x00, 0x00, 0x80, 0xFF}, 10, 0, 116},
        CorruptCase{"DataPastTheRecord", {0x00, 0x00, 0x08, 0x04, 0xFF}, 11, 0, 116},
        CorruptCase{"FieldPastTheRecord", {0x00, 0x03, 0x00, 0x0B, 0xFF}, 10, 0, 116},
        CorruptCase{"LargestOffset", {0xF0, 0x00, 0xFF, 0x01, 0xFF}, 4095, 0, 116},
        CorruptCase{"NegativeRecordLength", {0x00, 0x00, 0x00, 0x01, 0xFF}, -2, 0, 116},
        CorruptCase{"KeyItemsApart",
                    {0x00, 0x00, 0x00, 0x04, 0x01, 0x00, 0x04, 0x04, 0x00, 0x00, 0x08, 0x02,
                     0xFF},
                    10, 0, 117},
        CorruptCase{"NoEndItem", {0x00, 0x00, 0x00, 0x04}, 10, 0, 17},
        CorruptCase{"ItemCutOff", {0x00, 0x00, 0x00, 0x04, 0x01, 0x00}, 10, 0, 17},
        CorruptCase{"NoItems", {}, 10, 0, 17},
        CorruptCase{"NinetySevenItems", NinetySevenItems(), 100, 0, 17},
        CorruptCase{"KeySizeAbove255",
                    Items({{.key = 1, .length = 127}, {.key = 1, .offset = 127, .length = 125}}),
                    300, 0, 17},
        CorruptCase{"KeyZeroAbove255",
                    Items({{.key = 0, .length = 127}, {.key = 0, .offset = 127, .length = 127},
                           {.key = 0, .offset = 254, .length = 2}}),
                    300, 0, 17},
        CorruptCase{"DuplicatesPushKeyZeroAbove255",
                    Items({{.key = 0, .length = 127, .flags = kSegDuplicates},
                           {.key = 0, .offset = 127, .length = 125}}),
                    300, 0, 17},
        CorruptCase{"OutsideKeyTooLong", {0x00, 0xFF, 0x00, 0x05, 0xFF}, 10, 128, 17},
        CorruptCase{"NegativeOutsideKey", {0x00, 0xFF, 0x00, 0x05, 0xFF}, 10, -1, 17}),
    [](const auto& info) { return std::string(info.param.name); });

// The outside key is not part of the record data, so its segments are not
// bounded by the record length.
TEST(DecodeKeyItems, OutsideKeySegmentsIgnoreRecordLength) {
  const Bytes items = Items({{.key = 0, .field = 255, .length = 10},
                             {.key = 1, .field = 255, .offset = 2, .length = 8}});
  const KeyTables t = DecodeKeyItems(items, {.recordLength = 0, .keyLength = 10});
  EXPECT_EQ(t.keyCount, 2);
}

}  // namespace
}  // namespace velk::keyed
