// The byte escaping of dumps and command-line keys.
#include "tools/velk/escape.h"

#include <gtest/gtest.h>

namespace velk::tool {
namespace {

// Checks that Unescape reverses Escape for every byte value, that the escaped text holds no tab or
// newline, which dumps use as separators, and that Unescape returns no value for a broken escape.
TEST(Escape, EveryByteValueRoundTripsAndStaysOnOneLine) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += char(b);
  const std::string text = Escape(all + all);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('\t'), std::string::npos);
  EXPECT_EQ(Unescape(text), all + all);
}

TEST(Escape, FixedSpellings) {
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"plain text 42", "plain text 42"},
      {"a\\b", "a\\\\b"},
      {std::string("\x00\x7f\x80\xff", 4), "\\x00\\x7f\\x80\\xff"},
      {"\t\n\r", "\\x09\\x0a\\x0d"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Escape(c.bytes), c.text);
    EXPECT_EQ(Unescape(c.text), c.bytes);
  }
  EXPECT_EQ(Unescape("\\xAB\\xab"), std::string("\xab\xab"));  // either case reads
}

TEST(Escape, MalformedEscapesAreRefused) {
  // The line that closes a dump begins with \end. As \e is no valid escape, that line cannot also
  // be read as escaped data.
  for (const char* text : {"\\", "a\\", "\\x", "\\x4", "\\xg0", "\\q", "\\end 3", "x\\x0"})
    EXPECT_FALSE(Unescape(text).has_value()) << text;
}

}  // namespace
}  // namespace velk::tool
