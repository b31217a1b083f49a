/*
 * Checks the conversion between packed key descriptor items and their readable layout text.
 * Hand-made cases turn hex items into an area and compare the text exactly, including flags, key
 * names and the optional second part; the raw byte form is checked next to it. Random areas then
 * stand for damaged headers. Last, a seeded generator writes definition texts that are parsed to
 * items, written as layout text and parsed again, and the two sets of items must agree. The same
 * generator feeds texts with random edits to the parser to see which errors come out.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "keyed/key_definition_text.h"
#include "keyed/key_layout.h"
#include "keyed/key_text_support.h"

namespace velk::keyed {
namespace {

using testing::Hex;
using testing::Keyed;
using testing::ParseError;
using testing::ParseExact;

using Area = std::array<uint8_t, items::kAreaBytes>;

// The bytes go to the front of a zeroed area and the rest stays zero. Zeros are not an end item,
// so the strings passed here close with FF. The copy has no bound of its own: the hex must not
// exceed the area.
Area AreaOf(const std::string& hex) {
  Area area{};
  const std::vector<uint8_t> bytes = Hex(hex);
  std::copy(bytes.begin(), bytes.end(), area.begin());
  return area;
}

// The spans of both part helpers only point into the area, which must outlive them.
std::span<const uint8_t, items::kMainPartBytes> MainPart(const Area& area) {
  return std::span<const uint8_t, items::kMainPartBytes>(area.data(), items::kMainPartBytes);
}

// An empty span means that the list has no second part. It differs from a part full of zeros,
// which would be read as items.
std::span<const uint8_t> SecondPart(const Area& area, bool continues) {
  if (!continues) return {};
  return std::span<const uint8_t>(area.data() + items::kMainPartBytes, items::kSecondPartBytes);
}

// Bit 0x02 of the file flags tells whether the items go on in the second part, so the text is
// taken from just as much of the area as the definition uses.
std::string TextOf(const CreateDefinition& d) {
  const std::vector<KeyName> names = LastKeyNames(d.keyNames);
  return KeyLayoutText(MainPart(d.keyDescriptors), SecondPart(d.keyDescriptors, d.fileFlags & 0x02),
                       names);
}

// ---------------------------------------------------------------------------
// Layout texts of given items.

struct LayoutCase {
  // Hex of four-byte items. A segment item holds the key number in the low half of byte 0 and the
  // high offset bits in the other half, then the field, the low offset byte, and the length with
  // 0x80 for descending. FE starts an extension item: two flag bytes, low one first, and the null
  // byte.
  const char* items;
  const char* text;
};

// gtest finds this overload through the parameter's namespace; without it a failure would show the
// struct's raw bytes, which are just two pointers.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << testing::NameSafe(c.items); }

class LayoutText : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutText, Exact) {
  const Area area = AreaOf(GetParam().items);
  EXPECT_EQ(KeyLayoutText(MainPart(area), {}, {}), GetParam().text);
}

// Offsets are 0-based in the items and 1-based in the text: E003FE01 has offset 0xEFE = 3838,
// shown as 3839. Field FF is written KEY, except that key 0 covering the whole outside key shrinks
// to its length, "10". A "+" joins segments of one key.
INSTANTIATE_TEST_SUITE_P(
    Shapes, LayoutText,
    ::testing::Values(LayoutCase{"FF", ""},
                      LayoutCase{"00FF000A FF", "10"},
                      LayoutCase{"00FF000A 01020006 FF", "10,[2:1:6]"},
                      LayoutCase{"00FF000A 01020086 FE030000 FF", "10,[2:1:6:\"DCU\"]"},
                      LayoutCase{"00000004 00000404 FF", "[0:1:4]+[0:5:4]"},
                      LayoutCase{"E003FE01 FF", "[3:3839:1]"},
                      LayoutCase{"00000001 11020003 FF", "[0:1:1],[2:257:3]"},
                      LayoutCase{"00FF000A 01FF0105 FF", "10,[KEY:2:5]"},
                      // A key number further on: one "," however far.
                      LayoutCase{"00000001 03000001 FF", "[0:1:1],[0:1:1]"}));

INSTANTIATE_TEST_SUITE_P(
    EveryFlag, LayoutText,
    ::testing::Values(LayoutCase{"00000084 FF", "[0:1:4:\"D\"]"},
                      LayoutCase{"00000004 FE001000 FF", "[0:1:4:\"#\"]"},
                      LayoutCase{"00000004 FE000800 FF", "[0:1:4:\"+\"]"},
                      LayoutCase{"00000004 FE002000 FF", "[0:1:4:\"-\"]"},
                      LayoutCase{"00000004 FE003800 FF", "[0:1:4:\"B\"]"},
                      LayoutCase{"00000004 FE003805 FF", "[0:1:4:\"B.5\"]"},
                      LayoutCase{"00000004 FE020000 FF", "[0:1:4:\"C\"]"},
                      LayoutCase{"00000004 FE000200 FF", "[0:1:4:\"I\"]"},
                      LayoutCase{"00000004 FE100200 FF", "[0:1:4:\"IS\"]"},
                      LayoutCase{"00000004 FE040000 FF", "[0:1:4:\"L\"]"},
                      LayoutCase{"00000004 FE200000 FF", "[0:1:4:\"M\"]"},
                      LayoutCase{"00000004 FE100000 FF", "[0:1:4:\"S\"]"},
                      LayoutCase{"00000004 FE080000 FF", "[0:1:4:\"T\"]"},
                      LayoutCase{"00000004 FE010000 FF", "[0:1:4:\"U\"]"},
                      LayoutCase{"00000004 FE000400 FF", "[0:1:4:\"Z\"]"},
                      LayoutCase{"00000004 FE000100 FF", "[0:1:4:\"K:00\"]"},
                      LayoutCase{"00000004 FE400020 FF", "[0:1:4:\"N:20\"]"},
                      LayoutCase{"00000004 FE4000FF FF", "[0:1:4:\"N:FF\"]"},
                      // Every letter, in the order written.
                      LayoutCase{"00000084 FE7F17AB FF", "[0:1:4:\"D#CILMSTUZKN:AB\"]"},
                      LayoutCase{"00000004 FE40380A FF", "[0:1:4:\"B.:N:0A\"]"},
                      // Nothing to show: no flag text.
                      LayoutCase{"00000004 FE000000 FF", "[0:1:4]"},
                      LayoutCase{"00000004 FE003000 FF", "[0:1:4]"},
                      LayoutCase{"00FF000A 01FF0005 FE010000 FF", "10,[KEY:1:5:\"U\"]"}));

// Key 2 has the same item content as key 0 but is spelled out as KEY:1:10, since the short form
// belongs to key 0. The name of key 3 is not repeated on its second segment, and the name for key
// 9, which has no items, leaves no trace.
TEST(LayoutTextNames, OnTheFirstSegmentOfTheirKey) {
  const Area area = AreaOf("00FF000A 01010004 02FF000A 03000001 03000101 FF");
  const std::vector<KeyName> names = {{2, "CUSTNO"}, {3, "Two parts"}, {9, "absent"}};
  EXPECT_EQ(KeyLayoutText(MainPart(area), {}, names),
            "10,[1:1:4],[\"CUSTNO\":KEY:1:10],[\"Two parts\":0:1:1]+[0:2:1]");
}

TEST(LayoutTextParts, SecondPartOnlyWhenGiven) {
  // 40 one-byte segments of key 0: items 32..39 sit in the second part.
  std::string text;
  // Each segment has its own offset, so a lost, doubled or misplaced item changes the text.
  for (int i = 0; i < 40; ++i) text += (i ? "+[0:" : "[0:") + std::to_string(i + 1) + ":1]";
  const CreateDefinition d = ParseExact(Keyed(0, 100), text);
  // Confirms that the parser really spilled into the second part; otherwise the comparisons below
  // would prove little.
  ASSERT_EQ(d.fileFlags & 0x02, 0x02);
  EXPECT_EQ(TextOf(d), text);
  // Without the second part the list ends after the main part's 32 items.
  const std::string first32 = KeyLayoutText(MainPart(d.keyDescriptors), {}, {});
  // The cut falls before the "+" of segment 33, the first item outside the 32 * 4 = 128 bytes of
  // the main part.
  EXPECT_EQ(first32, text.substr(0, text.find("+[0:33:")));
}

// 96 items of four bytes fill all 384 bytes, which leaves no room for FF: reading has to stop at
// the end of the area itself.
TEST(LayoutTextParts, NinetySixItemsWithoutEndItem) {
  std::string text;
  for (int i = 0; i < 96; ++i) text += (i ? "+[0:" : "[0:") + std::to_string(i + 1) + ":1]";
  const CreateDefinition d = ParseExact(Keyed(0, 100), text);
  EXPECT_EQ(TextOf(d), text);
}

TEST(RawLayout, LengthsAndEndByte) {
  Area area;
  // As 7 is odd, the pattern repeats only after 256 bytes, so bytes copied from a slightly wrong
  // place do not match.
  for (size_t i = 0; i < area.size(); ++i) area[i] = static_cast<uint8_t>(i * 7);
  const std::vector<uint8_t> shortRaw = RawKeyLayout(MainPart(area), {});
  ASSERT_EQ(shortRaw.size(), 129u);
  EXPECT_TRUE(std::equal(area.begin(), area.begin() + 128, shortRaw.begin()));
  EXPECT_EQ(shortRaw[128], 0xFF);

  const std::vector<uint8_t> longRaw = RawKeyLayout(MainPart(area), SecondPart(area, true));
  ASSERT_EQ(longRaw.size(), 385u);
  EXPECT_TRUE(std::equal(area.begin(), area.end(), longRaw.begin()));
  EXPECT_EQ(longRaw[384], 0xFF);
}

// A second part is either empty or exactly kSecondPartBytes long; both functions throw on 100
// bytes.
TEST(RawLayout, SecondPartOfAnotherSizeIsRefused) {
  const Area area{};
  const std::span<const uint8_t> wrong(area.data(), 100);
  EXPECT_THROW(RawKeyLayout(MainPart(area), wrong), Error);
  EXPECT_THROW(KeyLayoutText(MainPart(area), wrong, {}), Error);
}

// Items read from a damaged header: any bytes give a bounded text.
TEST(LayoutTextDamaged, AnyBytesGiveABoundedText) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(20240611);
  const std::vector<KeyName> names = {{0, std::string(127, 'a')}, {5, "five"}, {14, "x"}};
  for (int round = 0; round < 3000; ++round) {
    Area area;
    for (uint8_t& b : area) {
      const uint32_t r = random();
      // Extension and low key numbers often, so that long lists arise.
      b = (r % 4 == 0) ? 0xFE : static_cast<uint8_t>(r >> 8);
    }
    // Every third round starts with a byte of 0 to 15, so that the list opens with a segment item
    // and not with an extension or end item. The second part alternates by round % 2, so both
    // kinds of start meet both lengths.
    if (round % 3 == 0) area[0] = static_cast<uint8_t>(random() & 0x0F);
    const std::string text = KeyLayoutText(MainPart(area), SecondPart(area, round % 2), names);
    ASSERT_LT(text.size(), 32768u);
  }
}

// ---------------------------------------------------------------------------
// Round trip: text -> items -> layout text -> the same items.

class DefinitionGenerator {
 public:
  // One seed gives one sequence of definitions, but only within one standard library, because
  // std::shuffle may order differently in another.
  explicit DefinitionGenerator(uint32_t seed) : random_(seed) {}

  struct Definition {
    std::string text;
    // The outside key length to pass as an argument. It is 0 when there is no outside key and also
    // when the text states the length itself.
    uint32_t keyLength;
    uint32_t options;
  };

  // Writes a definition the parser must accept, so every choice stays within the limits that the
  // helpers keep. An outside key takes key 0, and the bracketed keys then start at key 1. For
  // length 10 the text starts with "10,", with no prefix, or with "0,10," or ",10,".
  Definition Next() {
    Definition def;
    def.options = Chance(2) ? 0x02 : 0;
    mapBased_ = def.options != 0;
    autoUsed_ = false;
    uint32_t keyLength = Chance(3) ? 0 : 1 + Below(127);
    def.keyLength = keyLength;
    std::string text;
    int keys = 0;
    if (keyLength != 0) {
      keys = 1;
      switch (Below(3)) {
        case 0: text = std::to_string(keyLength) + ","; break;
        case 1: break;  // no prefix
        default:        // the text's own outside key length
          def.keyLength = 0;
          text = (Chance(2) ? "0," : ",") + std::to_string(keyLength) + ",";
          break;
      }
    }
    const int maxKeys = 16;
    // Gives at least one bracketed key and at most 16 keys in all.
    const int wantKeys = keys + 1 + Below(maxKeys - keys);
    int items = keys;
    bool first = true;
    // An area holds 96 items and a segment takes up to two. The inner limit lets the last segment
    // start at 93 items at most, which ends at 95.
    for (; keys < wantKeys && items < 90; ++keys) {
      if (!first) text += ",";
      first = false;
      // Shared by all segments of a key: each one subtracts its length, so their sum stays within
      // 240.
      int budget = 240;
      const int segments = 1 + Below(4);
      for (int s = 0; s < segments && budget > 0 && items < 94; ++s) {
        if (s) text += "+";
        text += Segment(keyLength, budget, items);
      }
    }
    if (text.empty() || text.back() == ',') text += "[0:1:1]";
    def.text = text;
    return def;
  }

 private:
  // n must not be 0, as it divides; Segment keeps to this because it is called only with some
  // budget left.
  uint32_t Below(uint32_t n) { return random_() % n; }
  bool Chance(uint32_t oneIn) { return Below(oneIn) == 0; }

  std::string Name() {
    // Has the separators of the definition syntax, to show that they lose their meaning inside
    // quotes, but no quote, which would end the name. It also has digits: without the "/", "n1"
    // followed by "0" would equal "n10".
    static constexpr char kChars[] = "abcXYZ09 :,+[]#.-_";
    // The number before "/" keeps every name distinct.
    std::string name = "n" + std::to_string(nameCount_++) + "/";
    const uint32_t extra = Chance(10) ? 100 + Below(20) : Below(8);
    for (uint32_t i = 0; i < extra; ++i) name += kChars[Below(sizeof kChars - 1)];
    return name;
  }

  // Returns one bracketed segment, and charges its length to the budget and its items to the count
  // for the loops in Next.
  std::string Segment(uint32_t keyLength, int& budget, int& items) {
    std::string s = "[";
    if (Chance(3)) s += "\"" + Name() + "\":";
    uint32_t field;
    uint32_t maxLength;
    if (keyLength != 0 && Chance(4)) {
      s += Chance(2) ? "KEY" : "kEy";
      field = 255;
      maxLength = keyLength;
    } else {
      // Below(255) stops at 254, because 255 is the value that stands for KEY.
      field = Chance(2) ? 0 : Below(255);
      s += std::to_string(field);
      maxLength = 127;
    }
    const uint32_t cap = std::min<uint32_t>(maxLength, static_cast<uint32_t>(budget));
    uint32_t length = 1 + Below(cap);
    // Raises the share of length 4, as the "I" flag needs field 0 and a length of 1, 2 or 4 and
    // would otherwise be rare.
    if (field == 0 && mapBased_ && !autoUsed_ && Chance(6)) length = std::min<uint32_t>(cap, 4);
    budget -= static_cast<int>(length);
    // Keeps the segment's last byte at or below 3839: with length 127 the offset is at most 3713,
    // and 3713 + 126 = 3839.
    const uint32_t offset = 1 + Below(3839 - length + 1);
    s += ":" + std::to_string(offset) + ":" + std::to_string(length);
    const std::string flags = Flags(field, length);
    if (!flags.empty() || Chance(8)) s += ":" + flags;
    s += "]";
    // D is a bit of the length byte, and A and quotes store nothing here, so only other letters
    // count an extension item.
    items += 1 + (flags.find_first_not_of("DAd\"") != std::string::npos ? 1 : 0);
    return s;
  }

  // Picks at most one type, then independent letters in random order. Types, s, Z and null bytes
  // appear only in map-based definitions, and a binary type excludes the letters for case, T, s
  // and Z.
  std::string Flags(uint32_t field, uint32_t length) {
    std::vector<std::string> letters;
    bool binary = false;
    std::string type;
    if (mapBased_ && Chance(3)) {
      const bool canI = field == 0 && (length == 1 || length == 2 || length == 4);
      switch (Below(5)) {
        case 0:
          // "I", "+" and "#" share autoUsed_, so a definition gets one of them at most; when it is
          // used up, the segment has no type.
          if (canI && !autoUsed_) { type = "I"; autoUsed_ = true; }
          break;
        case 1:
          if (!autoUsed_) { type = "+"; autoUsed_ = true; }
          break;
        case 2:
          if (!autoUsed_) { type = "#"; autoUsed_ = true; }
          break;
        case 3: type = "-"; break;
        default:
          binary = true;
          type = Chance(2) ? "B" : "b." + std::to_string(Below(10));
          break;
      }
    }
    if (Chance(3)) letters.push_back("U");
    if (!binary) {
      if (Chance(4)) letters.push_back(Chance(2) ? "C" : "l");
      if (Chance(5)) letters.push_back("CL");  // the last of the two stays
      if (Chance(5)) letters.push_back("T");
      if (mapBased_ && Chance(5)) letters.push_back("s");
      if (mapBased_ && Chance(6)) letters.push_back("Z");
    }
    if (Chance(4)) letters.push_back(Chance(3) ? "AD" : "D");
    if (Chance(8)) letters.push_back("DA");
    if (Chance(6)) letters.push_back("\"");
    if (mapBased_ && Chance(4)) {
      std::string null = Chance(2) ? "N" : "k";
      // Behind B the null byte doubles as the digit count, which the layout
      // text shows as one digit: keep it below 10 there.
      const uint32_t value = binary ? Below(10) : Below(256);
      if (!Chance(4)) {
        static constexpr char kHex[] = "0123456789abcdefABCDEF";
        null += ":";
        // Two digits are written even for small values, since the next letter may be C or D, which
        // are hex digits too. Index 10 and up gives lower case here, while the layout text writes
        // upper case.
        null += binary ? '0' : kHex[value >> 4];
        null += binary ? kHex[value] : kHex[value & 15];
      }
      letters.push_back(null);
    }
    std::shuffle(letters.begin(), letters.end(), random_);
    std::string flags = type;  // a type letter must not follow a null byte
    for (const std::string& l : letters) flags += l;
    return flags;
  }

  std::mt19937 random_;
  // This and autoUsed_ are set afresh by Next for each definition; nameCount_ runs on, so names
  // stay distinct across definitions.
  bool mapBased_ = false;
  bool autoUsed_ = false;
  int nameCount_ = 0;
};

TEST(RoundTrip, GeneratedDefinitionsParseBackToTheSameItems) {
  DefinitionGenerator generator(7321);
  int withSecondPart = 0;
  int withNames = 0;
  for (int round = 0; round < 3000; ++round) {
    const DefinitionGenerator::Definition def = generator.Next();
    CreateArguments a = Keyed(def.keyLength, 4000, def.options);
    SCOPED_TRACE(def.text);
    CreateDefinition first;
    ASSERT_NO_THROW(first = ParseExact(a, def.text));
    const std::string layout = TextOf(first);

    // Takes the parsed key length, because def.keyLength is 0 when the text brought its own. The
    // layout text does not repeat the "0," or "," in front of it.
    CreateArguments again = Keyed(first.keyLength, 4000, def.options);
    CreateDefinition second;
    ASSERT_NO_THROW(second = ParseExact(again, layout)) << layout;
    ASSERT_EQ(second.keyDescriptors, first.keyDescriptors) << layout;
    ASSERT_EQ(second.fileFlags, first.fileFlags);
    ASSERT_EQ(second.keyCount, first.keyCount);
    ASSERT_EQ(second.keyLength, first.keyLength);
    // Names are compared after LastKeyNames because the generator may name several segments of one
    // key, while the layout text carries one name per key.
    const std::vector<KeyName> names1 = LastKeyNames(first.keyNames);
    const std::vector<KeyName> names2 = LastKeyNames(second.keyNames);
    ASSERT_EQ(names1.size(), names2.size());
    for (size_t i = 0; i < names1.size(); ++i) {
      ASSERT_EQ(names1[i].key, names2[i].key);
      ASSERT_EQ(names1[i].name, names2[i].name);
    }
    // The layout text is a fixed point.
    ASSERT_EQ(TextOf(second), layout);
    // Counts the rounds that reached each shape, so that a change to the generator cannot quietly
    // empty this test.
    withSecondPart += (first.fileFlags & 0x02) != 0;
    withNames += !names1.empty();
  }
  // The generator reaches the shapes the round trip is meant to cover.
  EXPECT_GT(withSecondPart, 100);
  EXPECT_GT(withNames, 1000);
}

// Mutated definitions: every outcome is success or one of the text's error
// numbers, and no read leaves the text (checked by the address sanitizer).
TEST(RoundTrip, MutatedTextsFailCleanly) {
  DefinitionGenerator generator(99);
  std::mt19937 random(4242);
  // Mostly characters with a meaning in definitions, so that edits reach deep into the parser and
  // do not fail at the first odd byte.
  static constexpr char kNoise[] = "[]:+,\"#-.0123456789ABCDEFIKLMNSTUZkey";
  for (int round = 0; round < 4000; ++round) {
    const DefinitionGenerator::Definition def = generator.Next();
    std::string text = def.text;
    const int edits = 1 + static_cast<int>(random() % 3);
    // A cut at position 0 empties the text, and a further edit would then take a remainder by
    // zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = random() % text.size();
      switch (random() % 3) {
        case 0: text.resize(at); break;
        case 1: text[at] = kNoise[random() % (sizeof kNoise - 1)]; break;
        default: text.insert(text.begin() + at, kNoise[random() % (sizeof kNoise - 1)]); break;
      }
    }
    // Only the text is altered; key length and options still match the original definition. An
    // edit may leave a valid text, which is why -1, success, is accepted below.
    const int error = ParseError(Keyed(def.keyLength, 4000, def.options), text);
    ASSERT_TRUE(error == -1 || error == 20 || error == 41 || error == 46 || error == 75 || error == 80)
        << text << " -> " << error;
  }
}

}  // namespace
}  // namespace velk::keyed
