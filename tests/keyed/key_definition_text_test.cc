#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "keyed/key_definition_text.h"
#include "keyed/key_text_support.h"

namespace velk::keyed {
namespace {

using testing::Hex;
using testing::Keyed;
using testing::NameSafe;
using testing::ParseError;
using testing::ParseExact;

// The whole 384-byte item area: `expected` followed by zeros.
void ExpectItems(const CreateDefinition& d, const std::string& expectedHex) {
  std::vector<uint8_t> expected = Hex(expectedHex);
  expected.resize(items::kAreaBytes, 0);
  EXPECT_EQ(std::vector<uint8_t>(d.keyDescriptors.begin(), d.keyDescriptors.end()), expected);
}

// ---------------------------------------------------------------------------
// Texts that parse: the exact item bytes, the key count and FileFlags.

struct TextCase {
  const char* text;
  uint32_t keyLength;
  uint32_t recordLength;
  uint32_t options;
  const char* items;
  int keys;
  uint8_t fileFlags;
  uint16_t finalKeyLength;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << NameSafe(c.text); }

class ParsesTo : public ::testing::TestWithParam<TextCase> {};

TEST_P(ParsesTo, ExactItems) {
  const TextCase& c = GetParam();
  const CreateDefinition d = ParseExact(Keyed(c.keyLength, c.recordLength, c.options), c.text);
  ExpectItems(d, c.items);
  EXPECT_EQ(d.keyCount, c.keys);
  EXPECT_EQ(d.fileFlags, c.fileFlags);
  EXPECT_EQ(d.keyLength, c.finalKeyLength);
  EXPECT_EQ(d.itemCount, static_cast<int>(Hex(c.items).size() / 4));
}

constexpr uint8_t kSep = 0x08;       // FileFlags: separator given
constexpr uint8_t kMapSep = 0x09;    // map-based, separator given
constexpr uint32_t kMap = 0x02;      // option: map-based

INSTANTIATE_TEST_SUITE_P(
    Table, ParsesTo,
    ::testing::Values(
        // Only the key kept outside the data.
        TextCase{"10", 10, 100, 0, "00FF000A FF", 1, kSep, 10},
        TextCase{"10,", 10, 100, 0, "00FF000A FF", 1, kSep, 10},
        TextCase{"10,[1:1:5]", 10, 100, 0, "00FF000A 01010005 FF", 2, kSep, 10},
        // Without the prefix the outside key is still key 0.
        TextCase{"[1:1:5]", 10, 100, 0, "00FF000A 01010005 FF", 2, kSep, 10},
        // A named unique segment of the data, then the outside key, in key 1.
        TextCase{"10,[\"Name\":0:1:4:U]+[KEY:1:10]", 10, 10, 0,
                 "00FF000A 01000004 FE010000 01FF000A FF", 2, kSep, 10},
        TextCase{"10,[KEY:1:10:D]", 10, 100, 0, "00FF000A 01FF008A FF", 2, kSep, 10},
        // Without an outside key the first segment is key 0.
        TextCase{"[0:1:4]+[0:5:4]", 0, 8, 0, "00000004 00000404 FF", 1, kSep, 0},
        TextCase{"[\"A\":0:1:2],[\"B\":0:3:2]", 0, 100, 0, "00000002 01000202 FF", 2, kSep, 0},
        // The text's own outside key length.
        TextCase{"0,5", 0, 100, 0, "00FF0005 FF", 1, kSep, 5},
        TextCase{"0,5,[1:1:4]", 0, 100, 0, "00FF0005 01010004 FF", 2, kSep, 5},
        TextCase{",5,[key:2:3]", 0, 100, 0, "00FF0005 01FF0103 FF", 2, kSep, 5},
        // No keys at all.
        TextCase{"", 0, 100, 0, "FF", 0, kSep, 0},
        TextCase{"0", 0, 100, 0, "FF", 0, kSep, 0},
        TextCase{"0,", 0, 100, 0, "FF", 0, kSep, 0},
        // A field number left out reads as 0.
        TextCase{"[:1:4]", 0, 100, 0, "00000004 FF", 1, kSep, 0},
        // Offset bits 8..11 in the top of byte 0.
        TextCase{"[3:3839:1]", 0, 4000, 0, "E003FE01 FF", 1, kSep, 0},
        TextCase{"[0:1:1],[2:257:3]", 0, 300, 0, "00000001 11020003 FF", 2, kSep, 0},
        // The full budget of 240 bytes in one key.
        TextCase{"[0:1:100]+[0:101:100]+[0:201:40]", 0, 300, 0,
                 "00000064 00006464 0000C828 FF", 1, kSep, 0},
        // Flags a fixed-record file accepts.
        TextCase{"[0:1:4:DCU]", 0, 100, 0, "00000084 FE030000 FF", 1, kSep, 0},
        TextCase{"[0:1:4:CL]", 0, 100, 0, "00000004 FE040000 FF", 1, kSep, 0},
        TextCase{"[0:1:4:lc]", 0, 100, 0, "00000004 FE020000 FF", 1, kSep, 0},
        TextCase{"[0:1:4:CTU]", 0, 100, 0, "00000004 FE0B0000 FF", 1, kSep, 0},
        TextCase{"[0:1:4:\"TU\"]", 0, 100, 0, "00000004 FE090000 FF", 1, kSep, 0},
        TextCase{"[0:1:4:DA]", 0, 100, 0, "00000004 FF", 1, kSep, 0},
        TextCase{"[0:1:4:AD]", 0, 100, 0, "00000084 FF", 1, kSep, 0},
        TextCase{"[0:1:4:]", 0, 100, 0, "00000004 FF", 1, kSep, 0},
        // Flags that need the map-based layout.
        TextCase{"[0:1:4:S]", 0, 100, kMap, "00000004 FE100000 FF", 1, kMapSep, 0},
        TextCase{"[0:1:4:Z]", 0, 100, kMap, "00000004 FE000400 FF", 1, kMapSep, 0},
        TextCase{"[0:1:4:N]", 0, 100, kMap, "00000004 FE400000 FF", 1, kMapSep, 0},
        TextCase{"[0:1:4:N:20]", 0, 100, kMap, "00000004 FE400020 FF", 1, kMapSep, 0},
        TextCase{"[0:1:4:n:fF]", 0, 100, kMap, "00000004 FE4000FF FF", 1, kMapSep, 0},
        TextCase{"[0:1:4:K:0a]", 0, 100, kMap, "00000004 FE00010A FF", 1, kMapSep, 0},
        TextCase{"[0:1:4:I]", 0, 100, kMap, "00000004 FE100200 FF", 1, kMapSep, 0},
        TextCase{"[0:1:2:i]", 0, 100, kMap, "00000002 FE100200 FF", 1, kMapSep, 0},
        TextCase{"[0:1:1:I]", 0, 100, kMap, "00000001 FE100200 FF", 1, kMapSep, 0},
        TextCase{"[0:1:4:+]", 0, 100, kMap, "00000004 FE000800 FF", 1, kMapSep, 0},
        TextCase{"[0:1:4:#]", 0, 100, kMap, "00000004 FE001000 FF", 1, kMapSep, 0},
        TextCase{"[0:1:4:-D]", 0, 100, kMap, "00000084 FE002000 FF", 1, kMapSep, 0},
        TextCase{"[0:1:4:B]", 0, 100, kMap, "00000004 FE003800 FF", 1, kMapSep, 0},
        TextCase{"[0:1:4:B.5]", 0, 100, kMap, "00000004 FE003805 FF", 1, kMapSep, 0},
        // B with N: the null byte last given stays; a zero null byte does not
        // count as set for B.
        TextCase{"[0:1:4:BN:07]", 0, 100, kMap, "00000004 FE403807 FF", 1, kMapSep, 0},
        TextCase{"[0:1:4:N:00B.3]", 0, 100, kMap, "00000004 FE403803 FF", 1, kMapSep, 0},
        // One automatic segment and a signed one in other keys.
        TextCase{"[0:1:4:+],[0:5:4:-]", 0, 100, kMap,
                 "00000004 FE000800 01000404 FE002000 FF", 2, kMapSep, 0}));

// ---------------------------------------------------------------------------
// Texts that fail, with the error number.

struct ErrorCase {
  const char* text;
  uint32_t keyLength;
  uint32_t recordLength;
  uint32_t options;
  int error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.error << "_" << NameSafe(c.text); }

class FailsWith : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(FailsWith, ErrorNumber) {
  const ErrorCase& c = GetParam();
  EXPECT_EQ(ParseError(Keyed(c.keyLength, c.recordLength, c.options), c.text), c.error) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Prefix, FailsWith,
    ::testing::Values(ErrorCase{"", 10, 100, 0, 20}, ErrorCase{"8,[1:1:5]", 10, 100, 0, 20},
                      ErrorCase{"10,[1:1:5]", 0, 100, 0, 20}, ErrorCase{"x", 0, 100, 0, 20},
                      ErrorCase{"0;", 0, 100, 0, 20}, ErrorCase{"10,5", 10, 100, 0, 20}));

INSTANTIATE_TEST_SUITE_P(
    UnexpectedCharacter, FailsWith,
    ::testing::Values(ErrorCase{"0,x", 0, 100, 0, 20}, ErrorCase{"0,5x", 0, 100, 0, 20},
                      ErrorCase{"[0:1:4]x", 0, 100, 0, 20}, ErrorCase{"[0;1:4]", 0, 100, 0, 20},
                      ErrorCase{"[0:1;4]", 0, 100, 0, 20}, ErrorCase{"[0:1:4;U]", 0, 100, 0, 20},
                      ErrorCase{"[0:1:4]]", 0, 100, 0, 20}, ErrorCase{"[0:1:4]+,", 0, 100, 0, 20},
                      ErrorCase{"[0:1:4:X]", 0, 100, 0, 20}, ErrorCase{"[0:1:4:U:]", 0, 100, 0, 20},
                      ErrorCase{"[\"n\"[0:1:4]", 0, 100, 0, 20},
                      // KEY is a field only when there is an outside key.
                      ErrorCase{"[KEY:1:4]", 0, 100, 0, 20}, ErrorCase{"10,[KE", 10, 100, 0, 20},
                      // M: 20 on key 0, 80 on other keys.
                      ErrorCase{"[0:1:4:M]", 0, 100, kMap, 20},
                      ErrorCase{"[0:1:4],[0:5:4:M]", 0, 100, kMap, 80}));

INSTANTIATE_TEST_SUITE_P(
    EndsTooEarly, FailsWith,
    ::testing::Values(ErrorCase{"[", 0, 100, 0, 46}, ErrorCase{"[0", 0, 100, 0, 46},
                      ErrorCase{"[0:", 0, 100, 0, 46}, ErrorCase{"[0:1", 0, 100, 0, 46},
                      ErrorCase{"[0:1:", 0, 100, 0, 46}, ErrorCase{"[0:1:4", 0, 100, 0, 46},
                      ErrorCase{"[0:1:4:", 0, 100, 0, 46}, ErrorCase{"[0:1:4:U", 0, 100, 0, 46},
                      ErrorCase{"[0:1:4:\"", 0, 100, 0, 46}, ErrorCase{"[0:1:4]+", 0, 100, 0, 46},
                      ErrorCase{"[0:1:4],", 0, 100, 0, 46}, ErrorCase{"[\"abc", 0, 100, 0, 46},
                      ErrorCase{"[\"abc\"", 0, 100, 0, 46}, ErrorCase{"[0:1:4:N", 0, 100, kMap, 46},
                      ErrorCase{"[0:1:4:N:", 0, 100, kMap, 46},
                      ErrorCase{"[0:1:4:N:2", 0, 100, kMap, 46},
                      ErrorCase{"[0:1:4:B.", 0, 100, kMap, 46}, ErrorCase{"0,5,", 0, 100, 0, 46}));

INSTANTIATE_TEST_SUITE_P(
    OutOfRange, FailsWith,
    ::testing::Values(ErrorCase{"[255:1:4]", 0, 100, 0, 41}, ErrorCase{"[0:0:4]", 0, 100, 0, 41},
                      ErrorCase{"[0:3840:4]", 0, 4000, 0, 41}, ErrorCase{"[0:1:0]", 0, 100, 0, 41},
                      ErrorCase{"[0:1:x]", 0, 100, 0, 41}, ErrorCase{"[0:1:128]", 0, 200, 0, 41},
                      ErrorCase{"[0:1:241]", 0, 300, 0, 41},
                      ErrorCase{"[0:1:100]+[0:101:100]+[0:201:41]", 0, 300, 0, 41},
                      ErrorCase{"10,[KEY:1:11]", 10, 100, 0, 41},
                      ErrorCase{"0,128", 0, 100, 0, 41}, ErrorCase{"0,0", 0, 100, 0, 41},
                      ErrorCase{"[99999999999999999999:1:4]", 0, 100, 0, 41},
                      ErrorCase{"[0:4294967297:4]", 0, 100, 0, 41},
                      // The segment end passes 3,839 within the record length.
                      ErrorCase{"[0:3839:2]", 0, 4000, 0, 41}));

INSTANTIATE_TEST_SUITE_P(
    BadHex, FailsWith,
    ::testing::Values(ErrorCase{"[0:1:4:N:2G]", 0, 100, kMap, 75},
                      ErrorCase{"[0:1:4:K:G0]", 0, 100, kMap, 75},
                      ErrorCase{"[0:1:4:N:4]", 0, 100, kMap, 75}));

INSTANTIATE_TEST_SUITE_P(
    FlagConflicts, FailsWith,
    ::testing::Values(ErrorCase{"[0:1:3:I]", 0, 100, kMap, 80}, ErrorCase{"[1:1:4:I]", 0, 100, kMap, 80},
                      ErrorCase{"[0:1:4:I+]", 0, 100, kMap, 80}, ErrorCase{"[0:1:4:+I]", 0, 100, kMap, 80},
                      ErrorCase{"[0:1:4:-B]", 0, 100, kMap, 80}, ErrorCase{"[0:1:4:++]", 0, 100, kMap, 80},
                      ErrorCase{"[0:1:4:NK]", 0, 100, kMap, 80}, ErrorCase{"[0:1:4:KN]", 0, 100, kMap, 80},
                      ErrorCase{"[0:1:4:B.x]", 0, 100, kMap, 80},
                      ErrorCase{"[0:1:4:N:20B]", 0, 100, kMap, 80},
                      ErrorCase{"[0:1:4:BC]", 0, 100, kMap, 80}, ErrorCase{"[0:1:4:LB]", 0, 100, kMap, 80},
                      ErrorCase{"[0:1:4:BT]", 0, 100, kMap, 80}, ErrorCase{"[0:1:4:BS]", 0, 100, kMap, 80},
                      ErrorCase{"[0:1:4:BZ]", 0, 100, kMap, 80},
                      // A second automatically numbered segment anywhere in the file.
                      ErrorCase{"[0:1:4:+]+[0:5:4:#]", 0, 100, kMap, 80},
                      ErrorCase{"[0:1:4:I],[0:5:4:+]", 0, 100, kMap, 80}));

INSTANTIATE_TEST_SUITE_P(
    AdvancedFlagOnFixedRecords, FailsWith,
    ::testing::Values(ErrorCase{"[0:1:4:S]", 0, 100, 0, 80}, ErrorCase{"[0:1:4:N]", 0, 100, 0, 80},
                      ErrorCase{"[0:1:4:K]", 0, 100, 0, 80}, ErrorCase{"[0:1:4:Z]", 0, 100, 0, 80},
                      ErrorCase{"[0:1:4:I]", 0, 100, 0, 80}, ErrorCase{"[0:1:4:+]", 0, 100, 0, 80},
                      ErrorCase{"[0:1:4:#]", 0, 100, 0, 80}, ErrorCase{"[0:1:4:-]", 0, 100, 0, 80},
                      ErrorCase{"[0:1:4:B]", 0, 100, 0, 80}));

INSTANTIATE_TEST_SUITE_P(
    NamesAndRecordLength, FailsWith,
    ::testing::Values(ErrorCase{"[\"#x\":0:1:4]", 0, 100, 0, 80},
                      ErrorCase{"[\"Ab\":0:1:4],[\"aB\":0:5:4]", 0, 100, 0, 80},
                      ErrorCase{"[\"Ab\":0:1:4]+[\"Ab\":0:5:4]", 0, 100, 0, 80},
                      ErrorCase{"[0:5:4]", 0, 7, 0, 80},
                      ErrorCase{"10,[\"Name\":0:1:4:U]+[KEY:1:10]", 10, 9, 0, 80}));

// ---------------------------------------------------------------------------
// Argument and option checks, in their order.

struct ArgumentCase {
  int kind;
  uint32_t recordLength;
  uint32_t keyLength;
  uint32_t maxRecords;
  uint32_t options;
  uint32_t blockSizeKB;
  const char* text;
  int error;  // -1: accepted
};

void PrintTo(const ArgumentCase& c, std::ostream* os) {
  *os << "kind" << c.kind << "_error" << c.error;
}

class Arguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(Arguments, CheckedInOrder) {
  const ArgumentCase& c = GetParam();
  CreateArguments a;
  a.kind = c.kind;
  a.recordLength = c.recordLength;
  a.keyLength = c.keyLength;
  a.maxRecords = c.maxRecords;
  a.options = c.options;
  a.blockSizeKB = c.blockSizeKB;
  EXPECT_EQ(ParseError(a, c.text), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Arguments,
    ::testing::Values(
        ArgumentCase{3, 100, 0, 0, 0, 0, "", 99}, ArgumentCase{0, 100, 0, 0, 0, 0, "", 99},
        ArgumentCase{3, 100, 0, 0, 0x01, 0, "", 99},
        ArgumentCase{2, 100, 1, 0, 0, 0, "", 13},
        ArgumentCase{2, 100, 200, 0, 0, 0, "", 13},  // 13 before 41
        ArgumentCase{1, 100, 128, 0, 0, 0, "", 41}, ArgumentCase{1, 64001, 0, 0, 0, 0, "", 41},
        ArgumentCase{1, 100, 0, 0, 0, 64, "", 41}, ArgumentCase{1, 100, 0, 0x80000000u, 0, 0, "", 41},
        ArgumentCase{1, 100, 128, 0, 0x01, 0, "", 41},  // 41 before 195
        ArgumentCase{1, 100, 0, 0x7FFFFFFFu, 0, 0, "", -1},
        ArgumentCase{1, 100, 0, 0, 0x01, 0, "", 195}, ArgumentCase{1, 100, 0, 0, 0x08, 0, "", 195},
        ArgumentCase{2, 100, 0, 0, 0x08, 0, "", 195},
        ArgumentCase{1, 100, 0, 0, 0xC0, 0, "", 32}, ArgumentCase{1, 100, 0, 0, 0x20, 0, "", 32},
        ArgumentCase{2, 100, 0, 0, 0x20, 0, "", 32}, ArgumentCase{2, 100, 0, 0, 0x10, 0, "", 32},
        ArgumentCase{1, 100, 0, 0, 0x10, 0, "", -1},
        // Options come before the text of an indexed file, the text before
        // its parse.
        ArgumentCase{2, 100, 0, 0, 0x20, 0, "x", 32}, ArgumentCase{2, 100, 0, 0, 0, 0, "[0:1:4]", 13},
        // Block sizes by layout.
        ArgumentCase{1, 100, 0, 0, 0, 32, "", -1}, ArgumentCase{1, 100, 0, 0, 0, 33, "", 32},
        ArgumentCase{1, 100, 0, 0, 0x02, 31, "", -1}, ArgumentCase{1, 100, 0, 0, 0x02, 32, "", 32},
        // Record lengths by layout.
        ArgumentCase{1, 32764, 0, 0, 0, 0, "", -1}, ArgumentCase{1, 32764, 1, 0, 0, 0, "1", 41},
        ArgumentCase{1, 32763, 1, 0, 0, 0, "1", -1}, ArgumentCase{1, 64000, 127, 0, 0, 0, "127", 41},
        ArgumentCase{1, 40000, 0, 0, 0x02, 0, "", 41},
        // A map-based file loses its layout after the flag check.
        ArgumentCase{1, 31500, 0, 0, 0x02, 0, "[0:1:4:S]", -1},
        ArgumentCase{2, 32001, 0, 0, 0x04, 0, "", 41}, ArgumentCase{2, 32000, 0, 0, 0x04, 0, "", -1},
        ArgumentCase{2, 64000, 0, 0, 0, 0, "", -1}));

// ---------------------------------------------------------------------------
// Header fields the options and lengths decide.

struct FieldCase {
  int kind;
  uint32_t recordLength;
  uint32_t options;
  uint32_t blockSizeKB;
  uint8_t separator;
  uint8_t fileFlags;
  uint8_t extraFlags;
  uint8_t storedSeparator;
  uint8_t fillPercent;
  uint16_t storedRecordLength;
  uint8_t storedBlockSizeKB;
};

void PrintTo(const FieldCase& c, std::ostream* os) {
  *os << "kind" << c.kind << "_length" << c.recordLength << "_options" << c.options;
}

class HeaderFields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(HeaderFields, AsStored) {
  const FieldCase& c = GetParam();
  CreateArguments a;
  a.kind = c.kind;
  a.recordLength = c.recordLength;
  a.options = c.options;
  a.blockSizeKB = c.blockSizeKB;
  a.separator = c.separator;
  a.maxRecords = 77;
  const CreateDefinition d = ParseExact(a, "");
  EXPECT_EQ(d.kind, c.kind == 1 ? 2 : 3);
  EXPECT_EQ(d.records, 77);
  EXPECT_EQ(d.fileFlags, c.fileFlags);
  EXPECT_EQ(d.extraFlags, c.extraFlags);
  EXPECT_EQ(d.separator, c.storedSeparator);
  EXPECT_EQ(d.fillPercent, c.fillPercent);
  EXPECT_EQ(d.recordLength, c.storedRecordLength);
  EXPECT_EQ(d.blockSizeKB, c.storedBlockSizeKB);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeaderFields,
    ::testing::Values(
        FieldCase{1, 100, 0, 0, ',', 0x08, 0, ',', 0, 100, 0},
        FieldCase{1, 100, 0x40, 0, ',', 0x10, 0, 0, 0, 100, 0},
        FieldCase{1, 100, 0x80, 0, ',', 0x18, 0, 0, 0, 100, 0},
        FieldCase{1, 100, 0x100, 0, ',', 0x0C, 0, ',', 0, 100, 0},
        FieldCase{1, 100, 0x04, 0, 0, 0x08, 0x08, 0, 0, 100, 0},
        FieldCase{1, 100, 0x10, 0, 0, 0x08, 0x80, 0, 0, 100, 0},
        FieldCase{1, 0, 0, 0, 0, 0x08, 0, 0, 0, 0, 0},
        // Map-based: fill 10 while the record fits F; length 0 becomes 256.
        FieldCase{1, 100, 0x02, 0, 0, 0x09, 0, 0, 10, 100, 0},
        FieldCase{1, 0, 0x02, 0, 0, 0x09, 0, 0, 10, 256, 0},
        FieldCase{1, 4000, 0x02, 0, 0, 0x09, 0, 0, 10, 4000, 0},
        FieldCase{1, 4001, 0x02, 0, 0, 0x09, 0, 0, 10, 4001, 5},
        FieldCase{1, 4500, 0x02, 4, 0, 0x09, 0, 0, 0, 4500, 4},
        FieldCase{1, 4097, 0x02, 5, 0, 0x09, 0, 0, 10, 4097, 5},
        FieldCase{1, 5121, 0x02, 5, 0, 0x09, 0, 0, 0, 5121, 5},
        FieldCase{1, 30000, 0x02, 0, 0, 0x09, 0, 0, 10, 30000, 30},
        // Above 31,000 the file continues with fixed records.
        FieldCase{1, 31001, 0x02, 0, 0, 0x08, 0, 0, 10, 31001, 32},
        // Indexed files keep the bits they are given.
        FieldCase{2, 100, 0x02, 0, ';', 0x09, 0, ';', 10, 100, 0},
        FieldCase{2, 32000, 0x44, 0, ';', 0x10, 0x08, 0, 0, 32000, 0}));

// ---------------------------------------------------------------------------
// Item counts: the second header part and the limits.

std::string SegmentsOfOneKey(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += (i ? "+[0:" : "[0:") + std::to_string(i + 1) + ":1]";
  return text;
}

std::string KeysOfOneSegment(int n, bool outside) {
  std::string text = outside ? "3" : "";
  for (int i = 0; i < n; ++i) text += (i || outside ? ",[0:" : "[0:") + std::to_string(i + 1) + ":1]";
  return text;
}

TEST(ItemCounts, SecondPartFrom32Items) {
  const CreateDefinition d31 = ParseExact(Keyed(0, 200), SegmentsOfOneKey(31));
  EXPECT_EQ(d31.fileFlags & 0x02, 0);
  EXPECT_EQ(d31.keyDescriptors[124], 0xFF);
  for (size_t i = 125; i < items::kAreaBytes; ++i) ASSERT_EQ(d31.keyDescriptors[i], 0) << i;

  const CreateDefinition d32 = ParseExact(Keyed(0, 200), SegmentsOfOneKey(32));
  EXPECT_EQ(d32.fileFlags & 0x02, 0x02);
  EXPECT_EQ(d32.keyDescriptors[128], 0xFF);

  const CreateDefinition d33 = ParseExact(Keyed(0, 200), SegmentsOfOneKey(33));
  EXPECT_EQ(d33.fileFlags & 0x02, 0x02);
  EXPECT_EQ(std::vector<uint8_t>(d33.keyDescriptors.begin() + 128, d33.keyDescriptors.begin() + 133),
            Hex("00002001 FF"));
}

TEST(ItemCounts, NinetySixItemsFillTheAreaWithoutEndItem) {
  const CreateDefinition d = ParseExact(Keyed(0, 200), SegmentsOfOneKey(96));
  EXPECT_EQ(d.itemCount, 96);
  EXPECT_EQ(std::vector<uint8_t>(d.keyDescriptors.end() - 4, d.keyDescriptors.end()), Hex("00005F01"));
  // Extension items count too: 48 segments with flags are 96 items.
  std::string flagged;
  for (int i = 0; i < 48; ++i) flagged += (i ? "+[0:" : "[0:") + std::to_string(i + 1) + ":1:U]";
  EXPECT_EQ(ParseExact(Keyed(0, 200), flagged).itemCount, 96);
  EXPECT_EQ(ParseError(Keyed(0, 200), flagged + "+[0:99:1]"), 80);
  EXPECT_EQ(ParseError(Keyed(0, 200), SegmentsOfOneKey(97)), 80);
}

TEST(ItemCounts, SixteenKeys) {
  EXPECT_EQ(ParseExact(Keyed(0, 100), KeysOfOneSegment(16, false)).keyCount, 16);
  EXPECT_EQ(ParseError(Keyed(0, 100), KeysOfOneSegment(17, false)), 80);
  // The outside key is one of the sixteen.
  EXPECT_EQ(ParseExact(Keyed(3, 100), KeysOfOneSegment(15, true)).keyCount, 16);
  EXPECT_EQ(ParseError(Keyed(3, 100), KeysOfOneSegment(16, true)), 80);
  // Key numbers wrap in the item's four bits; the last key of sixteen is 15.
  const CreateDefinition d = ParseExact(Keyed(0, 100), KeysOfOneSegment(16, false));
  EXPECT_EQ(d.keyDescriptors[15 * 4], 0x0F);
}

// ---------------------------------------------------------------------------
// Key names.

TEST(KeyNames, ListedInOrderAndTheLastOneStays) {
  const CreateDefinition d =
      ParseExact(Keyed(5, 100), "5,[\"A\":0:1:2]+[\"B\":0:3:2],[\"\":0:5:1],[\"Cc\":KEY:1:2]");
  ASSERT_EQ(d.keyNames.size(), 3u);
  EXPECT_EQ(d.keyNames[0].key, 1);
  EXPECT_EQ(d.keyNames[0].name, "A");
  EXPECT_EQ(d.keyNames[1].key, 1);
  EXPECT_EQ(d.keyNames[1].name, "B");
  EXPECT_EQ(d.keyNames[2].key, 3);
  EXPECT_EQ(d.keyNames[2].name, "Cc");
  const std::vector<KeyName> last = LastKeyNames(d.keyNames);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].key, 1);
  EXPECT_EQ(last[0].name, "B");
  EXPECT_EQ(last[1].key, 3);
}

TEST(KeyNames, AnyByteButTheQuoteAndLengthsUpTo255) {
  const CreateDefinition d = ParseExact(Keyed(0, 100), "[\"a:b]c,+[\":0:1:1]");
  ASSERT_EQ(d.keyNames.size(), 1u);
  EXPECT_EQ(d.keyNames[0].name, "a:b]c,+[");
  EXPECT_EQ(ParseExact(Keyed(0, 100), "[\"" + std::string(255, 'n') + "\":0:1:1]").keyNames[0].name.size(),
            255u);
  // A longer name has no room in its directory entry's length byte.
  EXPECT_EQ(ParseError(Keyed(0, 100), "[\"" + std::string(256, 'n') + "\":0:1:1]"), 46);
  EXPECT_EQ(ParseError(Keyed(0, 100), "[\"" + std::string(40000, 'n') + "\":0:1:1]"), 46);
}

// ---------------------------------------------------------------------------
// Block size choice.

struct BlockCase {
  const char* text;
  uint32_t keyLength;
  uint32_t recordLength;
  uint32_t options;
  uint32_t blockSizeKB;
  int code;
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << "code" << c.code << "_" << NameSafe(c.text); }

class BlockSize : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockSize, Code) {
  const BlockCase& c = GetParam();
  CreateArguments a = Keyed(c.keyLength, c.recordLength, c.options);
  a.blockSizeKB = c.blockSizeKB;
  EXPECT_EQ(BlockSizeCodeFor(ParseExact(a, c.text)), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BlockSize,
    ::testing::Values(BlockCase{"10", 10, 100, 0, 0, 2},          // total 15: 3825 -> 3072
                      BlockCase{"[0:1:10]", 0, 100, 0, 0, 2},
                      BlockCase{"[0:1:2]", 0, 100, 0, 0, 0},      // total 7: 1785 -> 1024
                      BlockCase{"[0:1:10],[0:1:1]", 0, 100, 0, 0, 1},  // key 1 total 10: 2048
                      BlockCase{"[0:1:100]", 0, 200, 0, 0, 3},    // 26,775: stays 4096
                      BlockCase{"", 0, 100, 0, 0, 0},             // empty: key 0 of 0 bytes
                      BlockCase{"[0:1:10]", 0, 100, 0, 1, 0},
                      BlockCase{"[0:1:10]", 0, 3000, kMap, 0, 2},  // minimum 3072
                      BlockCase{"[0:1:10]", 0, 3100, kMap, 0, 3},  // minimum 4096
                      BlockCase{"[0:1:10]", 0, 3000, kMap, 2, 2},
                      BlockCase{"[0:1:10]", 0, 10000, kMap, 0, 9}));  // 10 KB from the length

}  // namespace
}  // namespace velk::keyed
