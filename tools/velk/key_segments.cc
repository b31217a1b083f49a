/*
 * Parses a key layout text into key descriptions and gives each key its number. LayoutParser walks
 * the text once with a single cursor, at_, and ends in Bad, which fails the command, where the
 * text departs from the expected form. DescribeKeys takes the numbers from the file's raw
 * descriptor items and hands them to ParseKeyLayoutText, which uses them only if there is exactly
 * one for each parsed key.
 */
#include "tools/velk/key_segments.h"

#include <cctype>

#include "velk.h"

namespace velk::tool {
namespace {

class LayoutParser {
 public:
  explicit LayoutParser(const std::string& text) : text_(text) {}

  std::vector<KeyDescription> Parse() {
    std::vector<KeyDescription> keys;
    if (text_.empty()) return keys;
    keys.emplace_back();
    if (std::isdigit(Peek())) {
      // Key 0 kept outside the data: its length alone.
      KeySegment segment;
      segment.field = 255;
      segment.length = Number();
      keys.back().segments.push_back(segment);
      if (AtEnd()) return keys;
      Expect(',');
      keys.emplace_back();
    }
    // A '+' adds a segment to the current key and a ',' opens the next one:
    // [1:1:4]+[2:1:2],[3:1:8] gives two keys, the first with two segments. A trailing joint fails,
    // because ParseSegment then finds no '['.
    while (true) {
      ParseSegment(keys.back());
      if (AtEnd()) return keys;
      const char joint = Take();
      if (joint == ',') {
        keys.emplace_back();
      } else if (joint != '+') {
        Bad();
      }
    }
  }

 private:
  void ParseSegment(KeyDescription& key) {
    Expect('[');
    if (Peek() == '"') {
      Take();
      const size_t end = text_.find('"', at_);
      if (end == std::string::npos) Bad();
      key.name = text_.substr(at_, end - at_);
      at_ = end + 1;
      Expect(':');
    }
    KeySegment segment;
    if (text_.compare(at_, 3, "KEY") == 0) {
      at_ += 3;
      segment.field = 255;
    } else {
      segment.field = Number();
    }
    Expect(':');
    segment.offset = Number();
    Expect(':');
    segment.length = Number();
    if (Peek() == ':') {
      Take();
      Expect('"');
      const size_t end = text_.find('"', at_);
      if (end == std::string::npos) Bad();
      for (const char c : text_.substr(at_, end - at_)) {
        // D means descending only while no other letter has been collected; after one it is kept
        // as a flag, so "DM" sets descending and leaves "M".
        if (c == 'D' && segment.flags.empty()) {
          segment.descending = true;
        } else {
          segment.flags += c;
        }
      }
      at_ = end + 1;
    }
    Expect(']');
    key.segments.push_back(segment);
  }

  bool AtEnd() const { return at_ >= text_.size(); }
  char Peek() const { return AtEnd() ? '\0' : text_[at_]; }
  char Take() {
    if (AtEnd()) Bad();
    return text_[at_++];
  }
  void Expect(char c) {
    if (Take() != c) Bad();
  }
  int Number() {
    int value = 0;
    const size_t start = at_;
    // Six digits at most keep the value within 999999, so it cannot overflow; a seventh stays
    // unread and fails the caller's next Expect.
    while (!AtEnd() && std::isdigit(static_cast<unsigned char>(text_[at_])) && at_ - start < 6)
      value = value * 10 + (text_[at_++] - '0');
    if (at_ == start) Bad();
    return value;
  }
  [[noreturn]] void Bad() const {
    Fail("unexpected key layout text at character " + std::to_string(at_ + 1) + ": " + text_);
  }

  // Only a reference is kept, so the text must outlive the parser.
  const std::string& text_;
  size_t at_ = 0;
};

// The key numbers of the descriptor items, in order, each once.
std::vector<int> KeyNumbers(const Handle& handle) {
  std::vector<unsigned char> raw(385);
  size_t size = raw.size();
  // A failed call does not fail the command: with an empty list ParseKeyLayoutText numbers the
  // keys by position.
  if (VelkGetRawKeyLayout(handle.id(), raw.data(), &size) < 0) return {};
  std::vector<int> numbers;
  for (size_t i = 0; i + 4 <= raw.size() && raw[i] != 0xFF; i += 4) {
    if (raw[i] == 0xFE) continue;
    const int key = raw[i] & 15;
    // Only the previous number is compared, which relies on the items of one key standing
    // together: 0, 0, 2 becomes {0, 2}.
    if (numbers.empty() || numbers.back() != key) numbers.push_back(key);
  }
  return numbers;
}

}  // namespace

std::vector<KeyDescription> ParseKeyLayoutText(const std::string& text, const std::vector<int>& keyNumbers) {
  std::vector<KeyDescription> keys = LayoutParser(text).Parse();
  // Two keys with the numbers {0, 2} are numbered 0 and 2; three keys with the same list do not
  // match it and become 0, 1 and 2.
  for (size_t k = 0; k < keys.size(); ++k)
    keys[k].number = keyNumbers.size() == keys.size() ? keyNumbers[k] : int(k);
  return keys;
}

std::vector<KeyDescription> DescribeKeys(const Handle& handle, const std::string& text) {
  return ParseKeyLayoutText(text, KeyNumbers(handle));
}

}  // namespace velk::tool
