#include <gtest/gtest.h>

#include <cstdint>

#include "keyed/code_page.h"

namespace {

using velk::keyed::kFoldAccents1252;
using velk::keyed::kLowerCase1252;
using velk::keyed::kUpperCase1252;

struct ByteCase {
  uint8_t byte, upper, lower, folded;
};

class CodePageTest : public ::testing::TestWithParam<ByteCase> {};

TEST_P(CodePageTest, TranslatesByte) {
  const ByteCase& c = GetParam();
  EXPECT_EQ(kUpperCase1252[c.byte], c.upper);
  EXPECT_EQ(kLowerCase1252[c.byte], c.lower);
  EXPECT_EQ(kFoldAccents1252[c.byte], c.folded);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CodePageTest,
    ::testing::Values(
        ByteCase{'a', 'A', 'a', 'a'}, ByteCase{'z', 'Z', 'z', 'z'},
        ByteCase{'A', 'A', 'a', 'A'}, ByteCase{'0', '0', '0', '0'},
        ByteCase{0x00, 0x00, 0x00, 0x00},
        ByteCase{0x8A, 0x8A, 0x9A, 'S'}, ByteCase{0x9A, 0x8A, 0x9A, 's'},
        ByteCase{0x8C, 0x8C, 0x9C, 0x8C}, ByteCase{0x9C, 0x8C, 0x9C, 0x9C},
        ByteCase{0x9F, 0x9F, 0xFF, 'Y'}, ByteCase{0xFF, 0x9F, 0xFF, 'y'},
        ByteCase{0xC0, 0xC0, 0xE0, 'A'}, ByteCase{0xC6, 0xC6, 0xE6, 'A'},
        ByteCase{0xC7, 0xC7, 0xE7, 'C'}, ByteCase{0xC9, 0xC9, 0xE9, 'E'},
        ByteCase{0xCF, 0xCF, 0xEF, 'I'}, ByteCase{0xD0, 0xD0, 0xF0, 0xD0},
        ByteCase{0xD1, 0xD1, 0xF1, 'N'}, ByteCase{0xD6, 0xD6, 0xF6, 'O'},
        ByteCase{0xD7, 0xD7, 0xD7, 0xD7}, ByteCase{0xD8, 0xD8, 0xF8, 0xD8},
        ByteCase{0xDC, 0xDC, 0xFC, 'U'}, ByteCase{0xDD, 0xDD, 0xFD, 'Y'},
        ByteCase{0xDE, 0xDE, 0xFE, 0xDE}, ByteCase{0xDF, 0xDF, 0xDF, 0xDF},
        ByteCase{0xE0, 0xC0, 0xE0, 'a'}, ByteCase{0xE7, 0xC7, 0xE7, 'c'},
        ByteCase{0xE9, 0xC9, 0xE9, 'e'}, ByteCase{0xF0, 0xD0, 0xF0, 0xF0},
        ByteCase{0xF1, 0xD1, 0xF1, 'n'}, ByteCase{0xF7, 0xF7, 0xF7, 0xF7},
        ByteCase{0xF8, 0xD8, 0xF8, 0xF8}, ByteCase{0xFD, 0xDD, 0xFD, 'y'},
        ByteCase{0xFE, 0xDE, 0xFE, 0xFE}, ByteCase{0x80, 0x80, 0x80, 0x80},
        ByteCase{0x9E, 0x9E, 0x9E, 0x9E}));

// Upper and lower case change the same 59 letters and undo each other on
// them; every other byte is left alone by both.
TEST(CodePage, UpperAndLowerAreInverseOnTheLettersTheyChange) {
  int upperChanged = 0, lowerChanged = 0;
  for (int b = 0; b < 256; ++b) {
    if (kUpperCase1252[b] != b) {
      ++upperChanged;
      EXPECT_EQ(kLowerCase1252[kUpperCase1252[b]], b) << b;
    }
    if (kLowerCase1252[b] != b) {
      ++lowerChanged;
      EXPECT_EQ(kUpperCase1252[kLowerCase1252[b]], b) << b;
    }
  }
  EXPECT_EQ(upperChanged, 59);
  EXPECT_EQ(lowerChanged, 59);
}

TEST(CodePage, AccentFoldingOnlyTouchesLettersAboveAscii) {
  int changed = 0;
  for (int b = 0; b < 256; ++b) {
    if (kFoldAccents1252[b] == b) continue;
    ++changed;
    EXPECT_GE(b, 0x80) << b;
    EXPECT_LT(kFoldAccents1252[b], 0x80) << b;
  }
  // 29 capitals (0x8A, 0x9F, 0xC0..0xDD but 0xD0, 0xD7, 0xD8) and 29 small
  // letters (0x9A, 0xE0..0xFD but 0xF0, 0xF7, 0xF8, and 0xFF).
  EXPECT_EQ(changed, 58);
}

}  // namespace
