// Automatically numbered segments on write: decimal "+" (filled with "0")
// and "#" (filled with blanks), binary I (little-endian), numbers a record
// brings itself, numbers that do not fit, bad contents, updates, and fields
// widened for their segment. A refused write leaves the file unchanged.
#include <string>

#include <gtest/gtest.h>

#include "keyed/write_fixtures.h"

namespace velk::keyed::testing {
namespace {

class AutoNumbers : public ::testing::Test {
 protected:
  void Make(const Bytes& items, int separator = -2) {
    NewFile spec;
    spec.mapBased = true;
    spec.recordLength = 40;
    spec.items = items;
    spec.separator = separator;
    CreateKeyed(path_, spec);
    session_ = std::make_unique<Session>(path_);
  }
  Session& s() { return *session_; }
  // The data of every record in key 0 order.
  std::vector<std::string> All() {
    std::vector<std::string> out;
    for (const auto& [a, data] : s().InKeyOrder(0)) out.emplace_back(data.begin(), data.end());
    return out;
  }
  uint32_t Counter() { return s().HeaderWord(249); }

  TempDir dir_;
  std::string path_ = dir_.File("auto.dat");
  std::unique_ptr<Session> session_;
};

Bytes DecimalKey(uint16_t type) {
  return Items({{.key = 0, .offset = 0, .length = 4, .flags = type}, {.key = 1, .offset = 4, .length = 4}});
}

TEST_F(AutoNumbers, DecimalSegmentsGetTheNextNumberRightAligned) {
  Make(DecimalKey(kTypeDigits));
  ASSERT_EQ(s().Write(Str("0011aaaa")), 0);  // its own number: the counter follows
  EXPECT_EQ(Counter(), 11u);
  ASSERT_EQ(s().Write(Str("0000bbbb")), 0);
  ASSERT_EQ(s().Write(Str("    cccc")), 0);  // blanks count as 0
  EXPECT_EQ(All(), (std::vector<std::string>{"0011aaaa", "0012bbbb", "0013cccc"}));
  EXPECT_EQ(Counter(), 13u);
  // A number below the counter is kept; the insert counts as any other.
  ASSERT_EQ(s().Write(Str("0005dddd")), 0);
  EXPECT_EQ(Counter(), 14u);
  EXPECT_TRUE(s().Verified());
}

// A record that brings its own number moves the counter only when it is
// written: refused by a unique key, it leaves the counter where it was, and
// the next numbered record gets the number after the last one written.
TEST_F(AutoNumbers, ARefusedWriteLeavesTheCounterAlone) {
  Make(Items({{.key = 0, .offset = 0, .length = 4, .flags = kTypeDigits},
              {.key = 1, .offset = 4, .length = 4, .flags = kSegUnique}}));
  ASSERT_EQ(s().Write(Str("0000aaaa")), 0);
  EXPECT_EQ(s().Write(Str("0050aaaa")), kErrNotFound);  // "aaaa" is taken in key 1
  ASSERT_EQ(s().Write(Str("0000bbbb")), 0);
  EXPECT_EQ(All(), (std::vector<std::string>{"0001aaaa", "0002bbbb"}));
  EXPECT_EQ(Counter(), 2u);
  EXPECT_TRUE(s().Verified());
}

TEST_F(AutoNumbers, BlankFilledSegmentsPadWithBlanks) {
  Make(DecimalKey(kTypeBlankDigits));
  ASSERT_EQ(s().Write(Str("0011aaaa")), 0);
  ASSERT_EQ(s().Write(Str("    bbbb")), 0);
  EXPECT_EQ(All(), (std::vector<std::string>{"  12bbbb", "0011aaaa"}));  // a blank sorts first
  EXPECT_TRUE(s().Verified());
}

TEST_F(AutoNumbers, ANumberThatDoesNotFitIsRefusedWithTheFileUnchanged) {
  Make(DecimalKey(kTypeDigits));
  ASSERT_EQ(s().Write(Str("9999aaaa")), 0);
  const Bytes before = s().Disk();
  EXPECT_EQ(s().Write(Str("0000bbbb")), kErrEndOfFile);  // 10000 has five digits
  EXPECT_EQ(s().Write(Str("00x0cccc")), 26);               // not a digit
  EXPECT_EQ(s().Disk(), before);
}

TEST_F(AutoNumbers, BinarySegmentsCountLittleEndianAndRefuseOtherLengths) {
  Make(Items({{.key = 0, .offset = 0, .length = 2, .flags = uint16_t(kSegAutoBinary | kSegReverse)},
              {.key = 1, .offset = 2, .length = 4}}));
  ASSERT_EQ(s().Write(Bytes{0x00, 0x01, 'a', 'a', 'a', 'a'}), 0);  // its own number: 256
  ASSERT_EQ(s().Write(Bytes{0x00, 0x00, 'b', 'b', 'b', 'b'}), 0);
  EXPECT_EQ(All().back(), std::string("\x01\x01" "bbbb", 6));  // 257, low byte first
  EXPECT_EQ(Counter(), 257u);
  EXPECT_TRUE(s().Verified());

  session_.reset();
  std::remove(path_.c_str());
  Make(Items({{.key = 0, .offset = 0, .length = 1, .flags = kSegAutoBinary}, {.key = 1, .offset = 1, .length = 4}}));
  ASSERT_EQ(s().Write(Bytes{0xFF, 'a', 'a', 'a', 'a'}), 0);
  EXPECT_EQ(s().Write(Bytes{0x00, 'b', 'b', 'b', 'b'}), kErrEndOfFile);  // 256 needs two bytes

  session_.reset();
  std::remove(path_.c_str());
  Make(Items({{.key = 0, .offset = 0, .length = 3, .flags = kSegAutoBinary}, {.key = 1, .offset = 3, .length = 4}}));
  EXPECT_EQ(s().Write(Bytes{0, 0, 0, 'b', 'b', 'b', 'b'}), kErrStringLength);
  EXPECT_EQ(s().RecordCount(), 0);
}

TEST_F(AutoNumbers, AnUpdateMustKeepItsNumber) {
  // Key 0 is an id; key 1 is numbered.
  Make(Items({{.key = 0, .offset = 0, .length = 4}, {.key = 1, .offset = 4, .length = 4, .flags = kTypeDigits}}));
  ASSERT_EQ(s().Write(Str("id010000")), 0);
  EXPECT_EQ(All(), (std::vector<std::string>{"id010001"}));
  EXPECT_EQ(s().Write(Str("id010000")), kErrNotFound);
  ASSERT_EQ(s().Write(Str("id010001")), 0);
  EXPECT_EQ(Counter(), 1u);
  EXPECT_TRUE(s().Verified());
}

TEST_F(AutoNumbers, ASeparatedFieldTooShortForItsSegmentIsWidened) {
  // Key 1: field 2 (separator ','), four decimal digits.
  Make(Items({{.key = 0, .offset = 0, .length = 4},
              {.key = 1, .field = 2, .offset = 0, .length = 4, .flags = kTypeDigits}}),
       ',');
  ASSERT_EQ(s().Write(Str("id01,,tail")), 0);
  ASSERT_EQ(s().Write(Str("id02,7")), 0);  // the last field: not widened, not numbered
  EXPECT_EQ(All(), (std::vector<std::string>{"id01,0001,tail", "id02,7"}));
  EXPECT_TRUE(s().Verified());
}

}  // namespace
}  // namespace velk::keyed::testing
