/*
 * Checks how key values are built from record images, normalised from a caller's key and handed
 * back, and how fields are found inside record data. Segment lists are encoded to descriptor items
 * and decoded into tables first, so the expected bytes depend on the decoder as well as on the key
 * code. An image then goes through BuildKey, and its output feeds ReturnKey or is compared with
 * what NormaliseKey makes of the same bytes. Tables of named cases fix the exact bytes, and a
 * closing randomised test checks sizes and error numbers on arbitrary descriptors and images.
 */
#include "keyed/key_value.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "base/error.h"
#include "keyed/key_fixtures.h"
#include "keyed/record_field.h"

namespace velk::keyed {
namespace {

using testing::Bytes;
using testing::Image;
using testing::Items;
using testing::Seg;

// Appears in expected values as 00 00 0A 01, high byte first. The two low bytes differ, so a
// swapped byte order would show.
constexpr uint32_t kAddress = 0x00000A01;
// Must not occur inside the field bytes of a case that uses it, or the field would end early.
constexpr uint8_t kSep = 0x8A;

// Goes through the real decoder, so a segment list it refuses throws here, before the key code
// runs. keyLength is the size of the outside key area and has to match the one given to Image.
KeyTables Tables(const std::vector<Seg>& segs, int keyLength = 0, int recordLength = 200) {
  return DecodeKeyItems(Items(segs), {.recordLength = recordLength, .keyLength = keyLength});
}

// The key buffer (length byte and keySize bytes) that BuildKey fills.
Bytes Build(const KeyTables& t, const KeyFormat& f, int k, const Bytes& image,
            uint32_t address = kAddress, bool sequence = false) {
  // The 0xEE fill exposes bytes that BuildKey fails to write: padding left unset would read EE
  // instead of the expected 00 or FF. The extra byte holds the length.
  Bytes key(t.keys[k].keySize + 1u, 0xEE);
  BuildKey(t, f, k, image, address, sequence, key);
  return key;
}

// Takes the characters without a terminating zero, which would otherwise count as data.
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A key 0 of one data byte, so that alternate keys can exist.
constexpr Seg kKey0{.key = 0, .length = 1};

// The members with defaults come last, so a case lists only what it needs. keyLength serves both
// the tables and the image, and outsideKey is the text placed in that area.
struct BuildCase {
  const char* name;
  std::vector<Seg> segs;
  int key;
  Bytes data;
  Bytes expected;  // length byte, then the key bytes
  KeyFormat format = {};
  bool sequence = false;
  int keyLength = 0;
  Bytes outsideKey = {};
};

class BuildKeyTest : public ::testing::TestWithParam<BuildCase> {};

// The whole buffer is compared, including the padding after the counted bytes, so a wrong fill
// fails even when the length byte is right.
TEST_P(BuildKeyTest, BuildsValue) {
  const BuildCase& c = GetParam();
  const KeyTables t = Tables(c.segs, c.keyLength);
  const Bytes image = Image(c.outsideKey, c.data, c.keyLength);
  EXPECT_EQ(Build(t, c.format, c.key, image, kAddress, c.sequence), c.expected);
}

constexpr uint16_t kZ = kSegZeroEnds, kC = kSegUpper, kL = kSegLower, kT = kSegAccents,
                   kS = kSegReverse, kN = kSegNullSegment, kK = kSegNullKey, kM = kSegDuplicates;
// In these three formats a separator of 0 or more is the dividing byte, while -1 means that each
// field carries its own length prefix.
const KeyFormat kSeparated{.separator = kSep};
// Padding moves the address. For the bytes 42 43 in a segment of four, kSeparated gives length 6
// with the address right after 43 and filler behind it; kPadded gives length 8 with two filler
// bytes before the address.
const KeyFormat kPadded{.separator = kSep, .padKeys = true};
const KeyFormat kSelfDescribing{.separator = -1};

// Several cases fix the order of the steps. ReverseDescendingZeroEnds starts from 01 02 00 03: the
// zero ends the data (01 02 00 00), the bytes are reversed (00 00 02 01), then complemented (FF FF
// FD FE). Reversing first would put 03 in front of the zero and lose the rest. AccentsThenUpper
// turns E9 into e and then E. Signed flips the top bit of the first byte, 05 to 85, before any
// complement. The stored sequence number is autoIncrement plus one: 41 gives 2A, and -2 gives FF
// FF FF FF.
INSTANTIATE_TEST_SUITE_P(
    Table, BuildKeyTest,
    ::testing::Values(
        // Fields divided by a separator: field, address, then the padding.
        BuildCase{"SeparatedField", {kKey0, {.key = 1, .field = 2, .length = 4}}, 1,
                  {0x41, kSep, 0x42, 0x43, kSep, 0x44},
                  {6, 0x42, 0x43, 0x00, 0x00, 0x0A, 0x01, 0x00, 0x00}, kSeparated},
        BuildCase{"Descending",
                  {kKey0, {.key = 1, .field = 2, .length = 4, .descending = true}}, 1,
                  {0x41, kSep, 0x42, 0x43, kSep, 0x44},
                  {6, 0xBD, 0xBC, 0x00, 0x00, 0x0A, 0x01, 0xFF, 0xFF}, kSeparated},
        BuildCase{"PaddedFile", {kKey0, {.key = 1, .field = 2, .length = 4}}, 1,
                  {0x41, kSep, 0x42, 0x43, kSep, 0x44},
                  {8, 0x42, 0x43, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x01}, kPadded},
        BuildCase{"PaddedFileDescending",
                  {kKey0, {.key = 1, .field = 2, .length = 4, .descending = true}}, 1,
                  {0x41, kSep, 0x42, 0x43, kSep, 0x44},
                  {8, 0xBD, 0xBC, 0xFF, 0xFF, 0x00, 0x00, 0x0A, 0x01}, kPadded},
        BuildCase{"LastSeparatedField", {kKey0, {.key = 1, .field = 3, .length = 2}}, 1,
                  {0x41, kSep, 0x42, 0x43, kSep, 0x44},
                  {5, 0x44, 0x00, 0x00, 0x0A, 0x01, 0x00}, kSeparated},
        BuildCase{"FieldBeyondTheData", {kKey0, {.key = 1, .field = 4, .length = 2}}, 1,
                  {0x41, kSep, 0x42}, {4, 0x00, 0x00, 0x0A, 0x01, 0x00, 0x00}, kSeparated},
        BuildCase{"SelfDescribingField", {kKey0, {.key = 1, .field = 2, .length = 4}}, 1,
                  {0x02, 'A', 'B', 0xF1, 0x03, 'C', 'D', 'E', 0x01, 'F'},
                  {7, 'C', 'D', 'E', 0x00, 0x00, 0x0A, 0x01, 0x00}, kSelfDescribing},
        BuildCase{"Offset", {{.key = 0, .offset = 2, .length = 2}}, 0, Str("ABCDE"),
                  {2, 'C', 'D'}},
        BuildCase{"OffsetBeyondTheData", {{.key = 0, .offset = 9, .length = 2}}, 0, Str("ABC"),
                  {0, 0x00, 0x00}},
        BuildCase{"OffsetInAField", {kKey0, {.key = 1, .field = 2, .offset = 1, .length = 2}},
                  1, {'A', kSep, 'B', 'C', 'D'}, {6, 'C', 'D', 0x00, 0x00, 0x0A, 0x01},
                  kSeparated},
        BuildCase{"OutsideKey", {{.key = 0, .field = 255, .length = 6}}, 0, Str("data"),
                  {3, 'X', 'Y', 'Z', 0, 0, 0}, {}, false, 6, Str("XYZ")},
        BuildCase{"OutsideKeyAtOffset", {{.key = 0, .field = 255, .offset = 1, .length = 2}},
                  0, Str("data"), {2, 'Y', 'Z'}, {}, false, 6, Str("XYZ")},
        BuildCase{"ZeroEnds", {{.key = 0, .length = 3, .flags = kZ}}, 0, {0x41, 0x00, 0x42},
                  {3, 0x41, 0x00, 0x00}},
        BuildCase{"ZeroEndsDescending",
                  {{.key = 0, .length = 3, .descending = true, .flags = kZ}}, 0,
                  {0x41, 0x00, 0x42}, {3, 0xBE, 0xFF, 0xFF}},
        BuildCase{"Upper", {{.key = 0, .length = 2, .flags = kC}}, 0, {0xE9, 'a'},
                  {2, 0xC9, 'A'}},
        BuildCase{"Accents", {{.key = 0, .length = 2, .flags = kT}}, 0, {0xE9, 'a'},
                  {2, 'e', 'a'}},
        BuildCase{"AccentsThenUpper", {{.key = 0, .length = 2, .flags = kT | kC}}, 0,
                  {0xE9, 'a'}, {2, 'E', 'A'}},
        BuildCase{"Lower", {{.key = 0, .length = 2, .flags = kL}}, 0, {'A', 0xC9},
                  {2, 'a', 0xE9}},
        BuildCase{"UpperWinsOverLower", {{.key = 0, .length = 1, .flags = kC | kL}}, 0,
                  {'a'}, {1, 'A'}},
        BuildCase{"Reverse", {{.key = 0, .length = 5, .flags = kS}}, 0, Str("ABC"),
                  {3, 'C', 'B', 'A', 0, 0}},
        BuildCase{"ReversePadded", {{.key = 0, .length = 5, .flags = kS}}, 0, Str("ABC"),
                  {5, 'C', 'B', 'A', 0, 0}, {.padKeys = true}},
        BuildCase{"ReverseDescendingZeroEnds",
                  {{.key = 0, .length = 4, .descending = true, .flags = kS | kZ}}, 0,
                  {0x01, 0x02, 0x00, 0x03}, {4, 0xFF, 0xFF, 0xFD, 0xFE}},
        BuildCase{"Signed", {{.key = 0, .length = 2, .flags = kTypeSigned}}, 0, {0x05, 0x10},
                  {2, 0x85, 0x10}},
        BuildCase{"SignedDescending",
                  {{.key = 0, .length = 2, .descending = true, .flags = kTypeSigned}}, 0,
                  {0x05, 0x10}, {2, 0x7A, 0xEF}},
        BuildCase{"SignedEmptyStaysPadding",
                  {kKey0, {.key = 1, .field = 2, .length = 2, .flags = kTypeSigned}}, 1,
                  {'A'}, {4, 0x00, 0x00, 0x0A, 0x01, 0x00, 0x00}, kSeparated},
        // N: a null segment empties the whole key.
        BuildCase{"NullSegmentOfBlanks",
                  {kKey0, {.key = 1, .field = 2, .length = 3, .flags = kN, .nullByte = 0x20}},
                  1, {'A', kSep, ' ', ' ', ' '}, {0, 0, 0, 0, 0, 0, 0, 0}, kSeparated},
        BuildCase{"NullSegmentEmptyField",
                  {kKey0, {.key = 1, .field = 2, .length = 3, .flags = kN, .nullByte = 0x20}},
                  1, {'A'}, {0, 0, 0, 0, 0, 0, 0, 0}, kSeparated},
        BuildCase{"NullSegmentNotNull",
                  {kKey0, {.key = 1, .field = 2, .length = 3, .flags = kN, .nullByte = 0x20}},
                  1, {'A', kSep, ' ', 'B', ' '}, {7, ' ', 'B', ' ', 0x00, 0x00, 0x0A, 0x01},
                  kSeparated},
        BuildCase{"NullSegmentEmptiesAllSegments",
                  {kKey0, {.key = 1, .field = 1, .length = 1},
                   {.key = 1, .field = 2, .length = 2, .flags = kN}},
                  1, {'A', kSep, 0x00, 0x00}, {0, 0, 0, 0, 0, 0, 0, 0}, kSeparated},
        BuildCase{"NullByteComparedAfterTranslation",
                  {{.key = 0, .length = 1, .flags = kN | kC, .nullByte = 'A'}}, 0, {'a'},
                  {0, 0}},
        // K: empties a key of one segment only.
        BuildCase{"NullKeyOneSegment",
                  {kKey0, {.key = 1, .field = 2, .length = 2, .flags = kK}}, 1, {'A'},
                  {0, 0, 0, 0, 0, 0, 0}, kSeparated},
        BuildCase{"NullKeyTwoSegments",
                  {kKey0, {.key = 1, .field = 2, .length = 2, .flags = kK},
                   {.key = 1, .field = 3, .length = 2}},
                  1, {'A', kSep, kSep, 'B', 'C'},
                  {8, 0x00, 0x00, 'B', 'C', 0x00, 0x00, 0x0A, 0x01}, kSeparated},
        // Earlier segments are always padded to their full length.
        BuildCase{"TwoSegments",
                  {kKey0, {.key = 1, .field = 1, .length = 3, .descending = true},
                   {.key = 1, .field = 2, .length = 3}},
                  1, {'A', kSep, 'B', 'C'},
                  {9, 0xBE, 0xFF, 0xFF, 'B', 'C', 0x00, 0x00, 0x0A, 0x01, 0x00}, kSeparated},
        // Key 0 with duplicates: the sequence number, then the padding.
        BuildCase{"Sequence", {{.key = 0, .length = 3, .flags = kM}}, 0, Str("AB"),
                  {6, 'A', 'B', 0x00, 0x00, 0x00, 0x2A, 0x00}, {.autoIncrement = 41}, true},
        BuildCase{"NoSequence", {{.key = 0, .length = 3, .flags = kM}}, 0, Str("AB"),
                  {2, 'A', 'B', 0x00, 0x00, 0x00, 0x00, 0x00}, {.autoIncrement = 41}, false},
        BuildCase{"SequencePadded", {{.key = 0, .length = 3, .flags = kM}}, 0, Str("AB"),
                  {7, 'A', 'B', 0x00, 0x00, 0x00, 0x2A, 0x00},
                  {.padKeys = true, .autoIncrement = 41}, true},
        BuildCase{"SequenceAfterTheLastSegment",
                  {{.key = 0, .length = 1, .flags = kM}, {.key = 0, .offset = 1, .length = 2}},
                  0, Str("ABC"), {7, 'A', 'B', 'C', 0xFF, 0xFF, 0xFF, 0xFF},
                  {.autoIncrement = -2}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Data shorter than the image claims, and images cut short, give short
// segments and never a read past the image.
TEST(BuildKey, TruncatedImagesGiveShortSegments) {
  // Key 0 reads the outside key and key 1 the data, so a single image cut at different places
  // exercises both sources.
  const KeyTables t = Tables({{.key = 0, .field = 255, .length = 4},
                              {.key = 1, .field = 0, .offset = 1, .length = 4}},
                             4);
  // The image has 13 bytes: the outside key length, four outside key bytes, a two-byte data length
  // and six data bytes. Data therefore starts at index 7.
  const Bytes full = Image(Str("WXYZ"), Str("ABCDEF"), 4);
  EXPECT_EQ(Build(t, {}, 1, full), (Bytes{8, 'B', 'C', 'D', 'E', 0x00, 0x00, 0x0A, 0x01}));
  // Runs from the empty image up to and including the full one. The length fields keep their
  // original values, so they claim more than a cut image holds.
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    SCOPED_TRACE(cut);
    // A copy of exactly the cut size lets a memory checker notice a read past the cut; a view into
    // the full image would hide it.
    const Bytes image(full.begin(), full.begin() + static_cast<ptrdiff_t>(cut));
    const Bytes key0 = Build(t, {}, 0, image);
    const Bytes key1 = Build(t, {}, 1, image);
    // One byte goes to the length, so a cut of 3 leaves two outside key bytes. The empty image is
    // handled apart because cut - 1 would wrap around.
    EXPECT_EQ(key0[0], cut == 0 ? 0 : std::min<size_t>(cut - 1, 4));
    // The segment starts at index 8, the data start plus its offset of 1. A cut of 10 leaves two
    // bytes, giving 4 + 2 = 6. The four address bytes are counted even when the segment is empty.
    EXPECT_EQ(key1[0], 4 + std::min<size_t>(cut > 8 ? cut - 8 : 0, 4));
  }
  // An outside key length beyond K reads only K bytes.
  Bytes image = full;
  // Claims 127 outside key bytes although the tables allow four; the bytes after them belong to
  // the data length and must not enter the key.
  image[0] = 0x7F;
  EXPECT_EQ(Build(t, {}, 0, image), (Bytes{4, 'W', 'X', 'Y', 'Z'}));
}

TEST(BuildKey, BitFifteenOfTheDataLengthIsIgnored) {
  const KeyTables t = Tables({{.key = 0, .length = 4}});
  Bytes image = Image({}, Str("AB"), 0);
  // With no outside key, bytes 1 and 2 are the data length, high byte first, so this sets bit 15.
  // Taken as part of the length, it would claim 32770 bytes instead of 2.
  image[1] |= 0x80;
  EXPECT_EQ(Build(t, {}, 0, image), (Bytes{2, 'A', 'B', 0, 0}));
}

TEST(BuildKey, LeavesBytesPastTheKeyBufferAlone) {
  const KeyTables t = Tables({{.key = 0, .length = 2}});
  // Key 0 needs three bytes here: the length and two of data. The other five must keep their fill,
  // so BuildKey has to go by the key size and not by the size of the span.
  Bytes key(8, 0xEE);
  BuildKey(t, {}, 0, Image({}, Str("AB"), 0), 0, false, key);
  EXPECT_EQ(key, (Bytes{2, 'A', 'B', 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST(BuildKey, MisuseIsAnInternalError) {
  const KeyTables t = Tables({{.key = 0, .length = 2}});
  Bytes key(2);
  const Bytes image = Image({}, Str("AB"), 0);
  // Gives -1 when BuildKey returns normally, so a missing error shows up as a mismatch.
  auto errorOf = [&](int k, std::span<uint8_t> buffer) {
    try {
      BuildKey(t, {}, k, image, 0, false, buffer);
    } catch (const Error& e) {
      return e.number();
    }
    return -1;
  };
  EXPECT_EQ(errorOf(0, key), kErrInternal);  // one byte short
  Bytes big(16);
  // The buffer is large enough from here on, leaving the key number as the sole cause. Key 1 has
  // no segments in these tables, while 16 and -1 lie outside the range 0 to 15 that a descriptor's
  // four key bits can express.
  EXPECT_EQ(errorOf(1, big), kErrInternal);
  EXPECT_EQ(errorOf(16, big), kErrInternal);
  EXPECT_EQ(errorOf(-1, big), kErrInternal);
}

// ---- NormaliseKey and ReturnKey -----------------------------------------

// Caller key buffer: length byte, bytes, zero up to `size`.
Bytes CallerBytes(const Bytes& bytes, size_t size) {
  // The bytes must not outnumber `size`, since the copy below does not check, and `size` must
  // leave the count within one byte.
  Bytes key(size + 1, 0);
  key[0] = static_cast<uint8_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), key.begin() + 1);
  return key;
}

// The key, field and length of seg are overwritten by the test, so a case sets only direction and
// flags. `returned` is read only when reversible is false.
struct KindCase {
  const char* name;
  Seg seg;            // one segment of key 1, field 1, length 4
  Bytes field;        // a field of the segment's full length
  bool reversible;    // ReturnKey gives back the field itself
  Bytes returned;     // otherwise: what ReturnKey gives back
};

class SegmentKindTest : public ::testing::TestWithParam<KindCase> {};

// A caller's key normalises to exactly the bytes BuildKey stores for a
// record holding the same field, on an alternate key and on key 0; and
// ReturnKey hands the caller's bytes back (translations stay applied).
TEST_P(SegmentKindTest, NormaliseMatchesBuildAndReturnUndoesIt) {
  const KindCase& c = GetParam();
  // Both keys are needed because they differ in suffix and in how far NormaliseKey works: key 0
  // over its whole size, an alternate key over the caller's length.
  for (int k : {0, 1}) {
    SCOPED_TRACE(k);
    Seg seg = c.seg;
    seg.key = k;
    seg.field = 1;
    seg.length = 4;
    std::vector<Seg> segs;
    // An alternate key cannot exist without a key 0. When key 0 is itself under test, it must not
    // be listed twice.
    if (k == 1) segs.push_back(kKey0);
    segs.push_back(seg);
    const KeyTables t = Tables(segs);
    // The separator ends the field after its four bytes, and the text behind it must not leak into
    // the key.
    const Bytes data = testing::Concat({c.field, {kSep}, Str("rest")});
    const Bytes stored = Build(t, kSeparated, k, Image({}, data, 0));
    // Four segment bytes for key 0, plus four address bytes for key 1. A short segment would make
    // the comparison below meaningless, so the test stops here.
    ASSERT_EQ(stored[0], k == 0 ? 4 : 8);

    Bytes caller = CallerBytes(c.field, t.keys[k].keySize);
    NormaliseKey(t, k, caller);
    // Only the segment bytes are compared. For key 1 the length bytes differ by design, 4 from the
    // caller against 8 stored, and the caller supplies no address.
    EXPECT_EQ(Bytes(caller.begin() + 1, caller.begin() + 5),
              Bytes(stored.begin() + 1, stored.begin() + 5));

    // Neither this default format nor the one used for building pads keys, so trailing zeros such
    // as those of ZeroEnds are part of the result and are not stripped.
    EXPECT_EQ(ReturnKey(t, {}, k, stored), c.reversible ? c.field : c.returned);
  }
}

// Reversible cases lose nothing; the others fold characters or cut at a zero, which ReturnKey
// cannot undo. In ZeroEndsDescending, 61 FF 00 63 is cut to 61 FF 00 00 and stored as 9E 00 FF FF.
// Coming back, the complement has to be undone without looking for a zero in the stored bytes, or
// the 00 that stands for FF would end the key too early.
INSTANTIATE_TEST_SUITE_P(
    Table, SegmentKindTest,
    ::testing::Values(
        KindCase{"Plain", {}, Str("ab1Z"), true, {}},
        KindCase{"Descending", {.descending = true}, Str("ab1Z"), true, {}},
        KindCase{"Reverse", {.flags = kS}, Str("ab1Z"), true, {}},
        KindCase{"ReverseDescending", {.descending = true, .flags = kS}, Str("ab1Z"), true, {}},
        KindCase{"Signed", {.flags = kTypeSigned}, {0x00, 0x01, 0x80, 0xFF}, true, {}},
        KindCase{"SignedReverseDescending",
                 {.descending = true, .flags = kTypeSigned | kS}, {0x00, 0x01, 0x80, 0xFF},
                 true, {}},
        KindCase{"ZeroEndsWithoutZero", {.flags = kZ}, Str("ab1Z"), true, {}},
        KindCase{"ZeroEnds", {.flags = kZ}, {'a', 0x00, 'b', 'c'}, false,
                 {'a', 0x00, 0x00, 0x00}},
        KindCase{"ZeroEndsReverse", {.flags = kZ | kS}, {'a', 'b', 0x00, 'c'}, false,
                 {'a', 'b', 0x00, 0x00}},
        KindCase{"Upper", {.flags = kC}, {'a', 0xE9, 'B', '1'}, false, {'A', 0xC9, 'B', '1'}},
        KindCase{"UpperDescending", {.descending = true, .flags = kC}, {'a', 0xE9, 'B', '1'},
                 false, {'A', 0xC9, 'B', '1'}},
        KindCase{"Lower", {.flags = kL}, {'a', 0xC9, 'B', '1'}, false, {'a', 0xE9, 'b', '1'}},
        // Translations stay as stored: they are not applied to complemented
        // bytes ('1' complemented is a capital letter).
        KindCase{"LowerDescending", {.descending = true, .flags = kL}, {'1', 'A', 'z', '.'},
                 false, {'1', 'a', 'z', '.'}},
        KindCase{"ZeroEndsDescending", {.descending = true, .flags = kZ}, {'a', 0xFF, 0, 'c'},
                 false, {'a', 0xFF, 0x00, 0x00}},
        KindCase{"Accents", {.flags = kT}, {0xE0, 0xC9, 0xFF, 'x'}, false, {'a', 'E', 'y', 'x'}},
        KindCase{"AccentsUpper", {.flags = kT | kC}, {0xE0, 0xC9, 0xFF, 'x'}, false,
                 {'A', 'E', 'Y', 'X'}},
        KindCase{"UniqueOnly", {.flags = kSegUnique}, Str("ab1Z"), true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReturnKey, DropsTheSuffixAndInPaddedFilesTrailingZeros) {
  const KeyTables t = Tables({kKey0, {.key = 1, .field = 2, .length = 4, .descending = true}});
  const Bytes image = Image({}, {0x41, kSep, 0x42, 0x43}, 0);
  // Stored as 6, BD BC, the address, then FF FF. The padded form below is 8, BD BC FF FF, then the
  // address.
  const Bytes plain = Build(t, kSeparated, 1, image);
  const Bytes padded = Build(t, kPadded, 1, image);
  EXPECT_EQ(ReturnKey(t, kSeparated, 1, plain), (Bytes{0x42, 0x43}));
  // Zeros can be stripped only after the complement is undone: BD BC FF FF first becomes 42 43 00
  // 00, then 42 43.
  EXPECT_EQ(ReturnKey(t, kPadded, 1, padded), (Bytes{0x42, 0x43}));
  // A padded file's value keeps its padding when the file does not pad.
  EXPECT_EQ(ReturnKey(t, kSeparated, 1, padded), (Bytes{0x42, 0x43, 0x00, 0x00}));
}

TEST(ReturnKey, PaddedFileMayReturnNothing) {
  const KeyTables t = Tables({{.key = 0, .length = 3}});
  // The same stored bytes give two answers: with padding on, zeros at the end count as filler,
  // otherwise they are data.
  EXPECT_EQ(ReturnKey(t, {.padKeys = true}, 0, Bytes{3, 0, 0, 0}), Bytes{});
  EXPECT_EQ(ReturnKey(t, {}, 0, Bytes{3, 0, 0, 0}), (Bytes{0, 0, 0}));
}

TEST(ReturnKey, KeyZeroWithDuplicatesLosesItsSequenceNumber) {
  const KeyTables t = Tables({{.key = 0, .length = 3, .flags = kM}});
  // The length of 7 is three data bytes plus the four-byte sequence number, 6 + 1. The duplicates
  // flag in the tables tells ReturnKey to drop those four; a plain key 0 has no suffix.
  const Bytes stored = Build(t, {.autoIncrement = 6}, 0, Image({}, Str("ABC"), 0), 0, true);
  ASSERT_EQ(stored, (Bytes{7, 'A', 'B', 'C', 0, 0, 0, 7}));
  EXPECT_EQ(ReturnKey(t, {}, 0, stored), Str("ABC"));
}

// An empty value (a key emptied by N or K) has no suffix to drop.
TEST(ReturnKey, EmptyAlternateValueStaysEmpty) {
  const KeyTables t = Tables({kKey0, {.key = 1, .length = 2}});
  // The length 0 is below the four suffix bytes, so a bare subtraction would go negative or wrap.
  EXPECT_EQ(ReturnKey(t, {}, 1, Bytes{0, 0, 0, 0, 0, 0, 0}), Bytes{});
  // A bogus length byte cannot reach past the key size.
  EXPECT_EQ(ReturnKey(t, {}, 1, Bytes{0xFF, 1, 2, 3, 4, 5, 6}).size(), 6u);
  // A short buffer reads as zero-filled.
  EXPECT_EQ(ReturnKey(t, {}, 1, Bytes{6, 'A'}), (Bytes{'A', 0}));
}

// Key 0 is normalised over its whole key size; an alternate key only over
// the caller's length.
TEST(NormaliseKey, KeyZeroWholeSizeAlternateKeyCallerLength) {
  const KeyTables t = Tables({{.key = 0, .length = 3, .descending = true},
                              {.key = 1, .length = 4, .descending = true}});
  // The stated length is 1, yet the two zeros behind it are complemented to FF as well, matching
  // the filler of a stored descending key 0.
  Bytes key0 = CallerBytes({'A'}, 3);
  NormaliseKey(t, 0, key0);
  EXPECT_EQ(key0, (Bytes{1, 0xBE, 0xFF, 0xFF}));
  // The size of 8 is the segment's four bytes plus the address. Only the two bytes the caller gave
  // are complemented; the zeros after them stay.
  Bytes key1 = CallerBytes({'A', 'B'}, 8);
  NormaliseKey(t, 1, key1);
  EXPECT_EQ(key1, (Bytes{2, 0xBE, 0xBD, 0, 0, 0, 0, 0, 0}));
}

// The caller's four bytes are split at the segment boundary: a and b are raised to capitals, c and
// d are complemented (63 to 9C, 64 to 9B). The third byte of the second segment lies past the
// caller's length and stays 0.
TEST(NormaliseKey, CallerLengthRunsIntoTheNextSegment) {
  const KeyTables t = Tables({kKey0, {.key = 1, .length = 2, .flags = kC},
                              {.key = 1, .offset = 2, .length = 3, .descending = true}});
  Bytes key = CallerBytes(Str("abcd"), t.keys[1].keySize);
  NormaliseKey(t, 1, key);
  EXPECT_EQ(key, (Bytes{4, 'A', 'B', 0x9C, 0x9B, 0, 0, 0, 0, 0}));
}

TEST(NormaliseKey, StaysWithinTheBuffer) {
  const KeyTables t = Tables({kKey0, {.key = 1, .length = 4, .descending = true}});
  // Three limits compete: 200 stated, four in the segment, two present. The smallest one wins, and
  // the length byte itself is left as it was.
  Bytes key = {200, 'A', 'B'};  // length byte beyond the buffer
  NormaliseKey(t, 1, key);
  EXPECT_EQ(key, (Bytes{200, 0xBE, 0xBD}));
  // Without even a length byte there is nothing to read; the call has to return without touching
  // the buffer.
  Bytes empty;
  NormaliseKey(t, 1, empty);
}

// ---- Fields --------------------------------------------------------------

struct FieldCase {
  const char* name;
  Bytes data;
  // As in KeyFormat, -1 selects length prefixes and other values are the dividing byte, with 0 a
  // valid one.
  int32_t separator;
  // Counted from 1.
  int field;
  // A field past the last one is reported as an empty field starting at the end of the data.
  size_t start, length;
};

class FindFieldTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FindFieldTest, FindsField) {
  const FieldCase& c = GetParam();
  const Bytes data = c.data;
  const FieldExtent f = FindField(data, c.field, c.separator);
  EXPECT_EQ(f.start, c.start);
  EXPECT_EQ(f.length, c.length);
}

// Self-describing data: 02 A B | F1 03 C D E | 93 w x y z | F2 00 02 P Q |
// F4 00 00 00 01 R | 85 (five bytes stated, two present)
const Bytes kSelf = {0x02, 'A', 'B', 0xF1, 0x03, 'C', 'D', 'E', 0x93, 'w', 'x', 'y', 'z',
                     0xF2, 0x00, 0x02, 'P', 'Q', 0xF4, 0x00, 0x00, 0x00, 0x01, 'R',
                     0x85, 's', 't'};

// Starts point at the first data byte, behind the prefix: in kSelf, F1 03 sits at 3 and 4, so its
// field starts at 5. HugeLengthSkipped guards the step to the next field: 5 + FFFFFFFF wraps to 4
// in 32 bits and would land back inside the prefix, whereas the answer has to be the data's end,
// 7. In PrefixCutOff the length bytes themselves are incomplete, which also ends the search at the
// end of the data.
INSTANTIATE_TEST_SUITE_P(
    Table, FindFieldTest,
    ::testing::Values(
        FieldCase{"Separated1", {'A', kSep, 'B', 'C', kSep}, kSep, 1, 0, 1},
        FieldCase{"Separated2", {'A', kSep, 'B', 'C', kSep}, kSep, 2, 2, 2},
        FieldCase{"SeparatedEmptyLast", {'A', kSep, 'B', 'C', kSep}, kSep, 3, 5, 0},
        FieldCase{"SeparatedBeyond", {'A', kSep, 'B', 'C', kSep}, kSep, 4, 5, 0},
        FieldCase{"SeparatorZero", {'A', 0, 0, 'B'}, 0, 3, 3, 1},
        FieldCase{"SeparatedNoData", {}, kSep, 1, 0, 0},
        FieldCase{"ShortPrefix", kSelf, -1, 1, 1, 2},
        FieldCase{"OneBytePrefix", kSelf, -1, 2, 5, 3},
        FieldCase{"LowBitsPlusOne", kSelf, -1, 3, 9, 4},
        FieldCase{"TwoBytePrefix", kSelf, -1, 4, 16, 2},
        FieldCase{"FourBytePrefix", kSelf, -1, 5, 23, 1},
        FieldCase{"LengthCutByTheData", kSelf, -1, 6, 25, 2},
        FieldCase{"SelfDescribingBeyond", kSelf, -1, 7, 27, 0},
        FieldCase{"HugeLengthCut", {0xF4, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b'}, -1, 1, 5, 2},
        FieldCase{"HugeLengthSkipped", {0xF4, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b'}, -1, 2, 7, 0},
        FieldCase{"PrefixCutOff", {0x01, 'a', 0xF2, 0x00}, -1, 2, 4, 0},
        FieldCase{"OtherHighPrefix", {0xA3, 'a', 'b', 'c', 0x01, 'd'}, -1, 2, 5, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Hostile descriptors and records ----------------------------------------

// Random item lists either decode into consistent tables or are refused
// with an error number; key values built from random images with the tables
// that decode stay in their buffers (the sanitizers watch every access).
TEST(KeyTablesAndValues, RandomInputsStayInBounds) {
  // A fixed seed makes a failing round repeatable and keeps the outcome counts at the end steady
  // from run to run.
  std::mt19937 rng(20240607);
  std::map<int, int> errors;
  // Gives 0 to n - 1; n must be positive.
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  int decoded = 0;
  for (int round = 0; round < 4000; ++round) {
    Bytes items;
    // One round in five is pure noise. The rest are mostly well formed, because random bytes alone
    // would seldom get past the decoder and reach the key code.
    const bool noise = below(5) == 0;
    int key = 0;
    bool afterSegment = false;
    const int count = below(100);
    for (int i = 0; i < count; ++i) {
      if (noise) {
        for (int j = 0; j < 4; ++j) items.push_back(static_cast<uint8_t>(rng()));
        continue;
      }
      // An FE item normally follows a segment item. The one-in-fifty chance lets some appear at
      // the start or after another FE item, to exercise refusal.
      if (below(4) == 0 && (afterSegment || below(50) == 0)) {
        afterSegment = false;
        items.insert(items.end(), {0xFE, static_cast<uint8_t>(rng()),
                                   static_cast<uint8_t>(rng() & 0x3F), static_cast<uint8_t>(rng())});
        continue;
      }
      afterSegment = true;
      // Keys mostly stay or step up by one, which keeps them in order and without gaps; a rare
      // random jump breaks that rule. The cap of 15 is the largest number the item's four key bits
      // hold.
      if (below(5) == 0) key = below(40) == 0 ? below(16) : std::min(key + 1, 15);
      // Small offsets usually fit the record, while the rare large ones use all twelve bits.
      const int offset = below(200) == 0 ? below(4096) : below(40);
      const int fields[] = {0, 1, 2, 3, 255, below(256)};
      // Usually 1 to 20 with the top bit set half the time. The rare full range also brings in
      // zero and long lengths.
      const int length = below(200) == 0 ? below(256) : (1 + below(20)) | (below(2) << 7);
      // The offset is split: its upper four bits share the first byte with the key number and its
      // low eight go in the third. Key 3 at offset 0x123 gives 13 and 23.
      items.insert(items.end(), {static_cast<uint8_t>(key | ((offset >> 8) << 4)),
                                 static_cast<uint8_t>(fields[below(6)]),
                                 static_cast<uint8_t>(offset), static_cast<uint8_t>(length)});
    }
    // One list in eight lacks the closing FF, so the decoder also meets lists that simply stop.
    if (below(8) != 0) items.push_back(0xFF);
    const KeyHeaderFields fields{.recordLength = 20 + below(280), .keyLength = below(130)};

    KeyTables t;
    try {
      t = DecodeKeyItems(items, fields);
    } catch (const Error& e) {
      // Any other number fails the test, and an exception of another type escapes the handler and
      // fails it too.
      EXPECT_TRUE(e.number() == 17 || e.number() == 116 || e.number() == 117) << e.number();
      ++errors[e.number()];
      continue;
    }
    ++decoded;
    // Fatal, as the walk over segments below relies on the total being sound.
    ASSERT_LE(t.segmentTotal, 96);
    for (int k = 0; k < kMaxKeys; ++k) {
      const KeyDefinition& d = t.keys[k];
      // Keys are dense: those below keyCount have segments and those from it on have none.
      EXPECT_EQ(d.segmentCount != 0, k < t.keyCount);
      if (d.segmentCount == 0) continue;
      ASSERT_LE(d.firstSegment + d.segmentCount, t.segmentTotal);
      // Recomputes the size independently: an alternate key adds its four address bytes. One with
      // segments of 3 and 5 and the duplicates flag comes to 4 + 8 + 4 = 16.
      int size = k == 0 ? 0 : 4;
      for (const SegmentDescriptor& s : SegmentsOfKey(t, k)) size += SegmentLength(s);
      if (d.keyFlags & kKeyDuplicates) size += 4;
      EXPECT_EQ(d.keySize, size);
      // The extra byte is the length byte, so a buffer of largestKeyTotal bytes can hold any of
      // these keys.
      EXPECT_LE(d.keySize + 1, t.largestKeyTotal);
    }

    for (int r = 0; r < 4; ++r) {
      // Often shorter than its own length fields claim, and sometimes empty.
      Bytes image(static_cast<size_t>(below(80)));
      // The surplus of zeros makes zero-ended data, null segments and small length fields common
      // enough to matter.
      for (uint8_t& b : image) b = below(3) == 0 ? 0 : static_cast<uint8_t>(rng());
      const KeyFormat format{.separator = below(3) == 0 ? -1 : below(256),
                             .padKeys = below(2) == 0,
                             .autoIncrement = static_cast<int32_t>(rng())};
      for (int k = 0; k < t.keyCount; ++k) {
        // Exactly the smallest buffer BuildKey accepts, so a write one byte too far leaves the
        // allocation.
        Bytes key(t.keys[k].keySize + 1u);
        BuildKey(t, format, k, image, rng(), below(2) == 0, key);
        EXPECT_LE(key[0], t.keys[k].keySize);
        // Feeds the built value back through the other two functions. The bound on its size also
        // protects CallerBytes, which copies it into a buffer of the key size.
        const Bytes back = ReturnKey(t, format, k, key);
        EXPECT_LE(back.size(), t.keys[k].keySize);
        Bytes caller = CallerBytes(back, t.keys[k].keySize);
        NormaliseKey(t, k, caller);
      }
    }
  }
  // Every outcome is exercised.
  EXPECT_GT(decoded, 1000);
  // These floors, out of 4000 rounds, guard the generator itself: changing the odds above could
  // starve one refusal and leave it untested without any other check failing.
  EXPECT_GT(errors[17], 100);
  EXPECT_GT(errors[116], 100);
  EXPECT_GT(errors[117], 100);
}

}  // namespace
}  // namespace velk::keyed
