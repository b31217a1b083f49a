// Key search semantics over small trees built byte by byte, and damaged
// trees that must end in an error number.
#include "keyed/key_search.h"

#include <gtest/gtest.h>

#include "keyed/read_fixtures.h"

namespace velk::keyed {
namespace {

using namespace testing;

// Blocks of the test trees (fixed-record layout, B = 1024, 512-aligned).
constexpr uint32_t kRoot = 4096, kLeaf1 = 5120, kLeaf2 = 6144, kLeaf3 = 7168;
// Each block lies 4096 above its counterpart in the first tree, so a test turns an expected block
// of key 0 into that of key 1 by adding kRoot1 - kRoot.
constexpr uint32_t kRoot1 = 8192, kLeaf1b = 9216, kLeaf2b = 10240, kLeaf3b = 11264;

struct Variant {
  bool climbOnlyExact = false;  // FileFlags bit 6
  bool duplicates = false;      // key 0 allows duplicates (M)
};

FileSpec SearchSpec(const Variant& v) {
  FileSpec spec;
  spec.recordLength = 20;
  spec.climbOnlyExact = v.climbOnlyExact;
  // The duplicates flag changes the value size of key 0 from 4 to 8 bytes, the key bytes plus a
  // 4-byte suffix. Build's ks0 must follow this choice.
  spec.keyItems = Items({{.key = 0, .offset = 0, .length = 4, .flags = uint16_t(v.duplicates ? kSegDuplicates : 0)},
                         {.key = 1, .offset = 4, .length = 4}});
  return spec;
}

// A length of -1 takes the byte count. An explicit length sets the length byte apart from the
// bytes, so two values can hold the same bytes and still differ.
Bytes V(int ks, const std::string& s, int length = -1) { return Value(ks, Text(s), length); }

// The same three-leaf tree for a key of size ks: the first leaf's highest
// key is below its separator (its highest key was deleted).
//   root:  BBBB -> leaf1, DDDD -> leaf2, EOF -> leaf3
//   leaf1: AAAA, ABC (length 3), ABC\0 (length 4)
//   leaf2: CCCC, DDDD
//   leaf3: EEEE, EOF
void PutSearchTree(FileImage& image, int ks, uint32_t root, uint32_t l1, uint32_t l2, uint32_t l3) {
  // BBBB is a separator with no such key in leaf1, so a search for anything above ABC\0 and up to
  // BBBB descends into leaf1 and finds no entry high enough there.
  image.PutKeyBlock(root, ks, {Child(V(ks, "BBBB"), l1), Child(V(ks, "DDDD"), l2), Child(EndValue(ks), l3)});
  // The explicit count of 4 keeps the trailing zero byte, which a plain C string would drop. With
  // equal bytes, the entry of length 3 sorts before the one of length 4.
  image.PutKeyBlock(l1, ks, {Leaf(V(ks, "AAAA"), 1536), Leaf(V(ks, std::string("ABC\0", 4), 3), 1559),
                             Leaf(V(ks, std::string("ABC\0", 4), 4), 1582)});
  image.PutKeyBlock(l2, ks, {Leaf(V(ks, "CCCC"), 1605), Leaf(V(ks, "DDDD"), 1628)});
  image.PutKeyBlock(l3, ks, {Leaf(V(ks, "EEEE"), 1651), Entry{0, EndValue(ks)}});
}

class KeySearchTest : public ::testing::TestWithParam<Variant> {
 protected:
  void Build(const Variant& v) {
    FileImage image(SearchSpec(v));
    // Must be set before the first tree is put, and the tests read it later to build search values
    // of the same size. Key 1 has size 8 in each variant.
    ks0 = v.duplicates ? 8 : 4;
    PutSearchTree(image, ks0, kRoot, kLeaf1, kLeaf2, kLeaf3);
    PutSearchTree(image, 8, kRoot1, kLeaf1b, kLeaf2b, kLeaf3b);
    image.SetRoot(0, kRoot);
    image.SetRoot(1, kRoot1);
    image.Write(dir.File("search"));
    open = std::make_unique<OpenFile>(dir.File("search"));
    // Checks that the wanted bit 6 (0x40) arrived in the opened file; otherwise two variants would
    // test the same behaviour. A failure here returns from Build only, not from the calling test.
    ASSERT_EQ((open->file().fileFlags & 0x40) != 0, v.climbOnlyExact);
  }
  EngineCall Call() { return EngineCall(open->file(), open->handle()); }

  // Declared before open and therefore destroyed after it, so the file is closed before its
  // directory object goes away.
  TempDir dir;
  std::unique_ptr<OpenFile> open;
  int ks0 = 4;
};

struct Case {
  const char* name;
  std::string bytes;
  int length;  // -1: the byte count
  int result;
  uint32_t block;  // of key 0's tree
  int index;
  uint32_t record;
  std::string foundBytes;  // "" with foundLength 0: zeros
  int foundLength;
};

// On a miss (11) the found fields name the next higher entry. AAAB passes AAAA and stops at index
// 1, record 1559. ABC\0 with length 2 equals the bytes of that entry but has the smaller length
// byte, so it stops there too, as a miss.
const Case kCases[] = {
    {"exact hit", "AAAA", -1, 0, kLeaf1, 0, 1536, "AAAA", 4},
    {"miss between keys", "AAAB", -1, 11, kLeaf1, 1, 1559, std::string("ABC\0", 4), 3},
    {"equal bytes, length 3", std::string("ABC\0", 4), 3, 0, kLeaf1, 1, 1559, std::string("ABC\0", 4), 3},
    {"equal bytes, length 4", std::string("ABC\0", 4), 4, 0, kLeaf1, 2, 1582, std::string("ABC\0", 4), 4},
    {"equal bytes, shorter length byte", std::string("ABC\0", 4), 2, 11, kLeaf1, 1, 1559, std::string("ABC\0", 4), 3},
    {"exact hit in second leaf", "DDDD", -1, 0, kLeaf2, 1, 1628, "DDDD", 4},
    {"miss above a separator", "DDDE", -1, 11, kLeaf3, 0, 1651, "EEEE", 4},
    {"above every key", "ZZZZ", -1, 11, kLeaf3, 1, 0, std::string(8, '\xFF'), 0xFF},
};

TEST_P(KeySearchTest, SearchTableOnBothKeys) {
  Build(GetParam());
  for (int key : {0, 1}) {
    const int ks = key == 0 ? ks0 : 8;
    const uint32_t offset = key == 0 ? 0 : kRoot1 - kRoot;
    for (const Case& c : kCases) {
      // None of these searches runs past the last entry of a leaf, so the exact flag must make no
      // difference to the results.
      for (bool exact : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " key " + std::to_string(key) + (exact ? " exact" : ""));
        EngineCall call = Call();
        Bytes search = V(ks, c.bytes, c.length);
        EXPECT_EQ(FindKey(call, key, search.data(), exact), c.result);
        KeyPositionTable& t = call.keys();
        EXPECT_EQ(t.foundBlock, c.block + offset);
        EXPECT_EQ(t.foundIndex, c.index);
        EXPECT_EQ(t.foundRecord, c.record);
        EXPECT_EQ(t.foundKeyNumber, key);
        // A foundLength of 0xFF stands for the end-of-file value, which is built for the key size
        // at hand because the eight 0xFF bytes in the table would not suit ks = 4.
        Bytes expected = c.foundLength == 0xFF ? EndValue(ks) : V(ks, c.foundBytes, c.foundLength);
        // A key value takes ks + 1 bytes: the length byte, then ks key bytes.
        EXPECT_EQ(Bytes(t.foundKey, t.foundKey + ks + 1), expected);
        EXPECT_EQ(call.path().depth, 2);
        EXPECT_EQ(call.path().blocks[0], kRoot + offset);
      }
    }
  }
}

// Above the highest key left in a leaf whose separator is higher: a primary
// key without duplicates stays in that leaf at index = entry count; a key
// with a suffix climbs to the next entry of the parent, unless FileFlags bit
// 6 restricts climbing to exact searches.
TEST_P(KeySearchTest, AboveTheLastKeyOfALeafClimbsOnlyWhenAllowed) {
  const Variant v = GetParam();
  Build(v);
  for (int key : {0, 1}) {
    const int ks = key == 0 ? ks0 : 8;
    const uint32_t offset = key == 0 ? 0 : kRoot1 - kRoot;
    const bool suffix = key != 0 || v.duplicates;
    for (bool exact : {false, true}) {
      SCOPED_TRACE("key " + std::to_string(key) + (exact ? " exact" : ""));
      EngineCall call = Call();
      Bytes search = V(ks, "ABD");
      EXPECT_EQ(FindKey(call, key, search.data(), exact), 11);
      KeyPositionTable& t = call.keys();
      // For example, key 1 with bit 6 set climbs when exact is true and stays when it is false;
      // key 0 without duplicates stays in both cases.
      const bool climbs = suffix && (!v.climbOnlyExact || exact);
      if (climbs) {
        EXPECT_EQ(t.foundBlock, kLeaf2 + offset);
        EXPECT_EQ(t.foundIndex, 0);
        EXPECT_EQ(t.foundRecord, 1605u);
        EXPECT_EQ(Bytes(t.foundKey, t.foundKey + ks + 1), V(ks, "CCCC"));
        // The path must follow the climb: the root index moves from 0 to 1, and depth is 2 again
        // after the descent into leaf2.
        EXPECT_EQ(call.path().indexes[0], 1);
      } else {
        EXPECT_EQ(t.foundBlock, kLeaf1 + offset);
        // Index 3 is one past the three entries of leaf1, so no entry backs it, and the record and
        // key are expected to be zero.
        EXPECT_EQ(t.foundIndex, 3);
        EXPECT_EQ(t.foundRecord, 0u);
        EXPECT_EQ(Bytes(t.foundKey, t.foundKey + ks + 1), Bytes(size_t(ks) + 1, 0));
        EXPECT_EQ(call.path().indexes[0], 0);
      }
      EXPECT_EQ(call.path().depth, 2);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, KeySearchTest,
                         ::testing::Values(Variant{false, false}, Variant{true, false}, Variant{false, true},
                                           Variant{true, true}),
                         [](const auto& info) {
                           return std::string(info.param.climbOnlyExact ? "Bit6" : "NoBit6") +
                                  (info.param.duplicates ? "Duplicates" : "Unique");
                         });

TEST(KeySearch, EmptyTreeGivesNotFoundWithNothingFound) {
  TempDir dir;
  FileImage image(SearchSpec({}));
  image.Write(dir.File("empty"));
  OpenFile open(dir.File("empty"));
  EngineCall call(open.file(), open.handle());
  // Nonzero leftovers show that the search clears the found fields, not merely that they started
  // out as zero.
  call.keys().foundRecord = 77;
  call.keys().foundKey[0] = 9;
  Bytes search = V(4, "AAAA");
  EXPECT_EQ(FindKey(call, 0, search.data(), false), 11);
  EXPECT_EQ(call.keys().foundRecord, 0u);
  EXPECT_EQ(call.keys().foundBlock, 0u);
  EXPECT_EQ(call.keys().foundIndex, 0);
  EXPECT_EQ(call.keys().foundKey[0], 0);
  EXPECT_EQ(call.path().depth, 0);
}

TEST(KeySearch, ExactSearchOfAnAlternateKeyMatchesAnySuffix) {
  TempDir dir;
  FileImage image(SearchSpec({}));
  // The stored suffixes are 0x0700 and 0x0600, while the search values below carry none, so a hit
  // means the suffix was left out of the comparison.
  image.PutKeyBlock(4096, 8, {Leaf(AltValue(8, Text("ABCD"), 0x0700), 0x0700),
                              Leaf(AltValue(8, Text("ABCE"), 0x0600), 0x0600), Entry{0, EndValue(8)}});
  image.SetRoot(1, 4096);
  image.Write(dir.File("alt"));
  OpenFile open(dir.File("alt"));
  EngineCall call(open.file(), open.handle());
  Bytes search = V(8, "ABCD");
  EXPECT_EQ(FindKeyExact(call, 1, search.data()), 0);
  EXPECT_EQ(call.keys().foundRecord, 0x0700u);
  // ABC is a prefix of both stored keys, yet must miss: the length still counts.
  search = V(8, "ABC");
  EXPECT_EQ(FindKeyExact(call, 1, search.data()), 11);
  search = V(8, "ABCF");
  EXPECT_EQ(FindKeyExact(call, 1, search.data()), 11);
}

// ---- damaged trees -----------------------------------------------------

struct Damage {
  const char* name;
  std::function<void(FileImage&)> make;
  int key;
  int error;
};

int SearchError(const Damage& d) {
  TempDir dir;
  FileImage image(SearchSpec({}));
  d.make(image);
  image.Write(dir.File("damaged"));
  OpenFile open(dir.File("damaged"));
  EngineCall call(open.file(), open.handle());
  // The size must match the tree the case builds: 4 for key 0, which has no duplicates here, and 8
  // for key 1. Each case places its damage on the way of a search for BBBB.
  Bytes search = V(d.key == 0 ? 4 : 8, "BBBB");
  return ErrorOf([&] { FindKey(call, d.key, search.data(), true); });
}

TEST(KeySearch, DamagedTreesGiveErrorNumbers) {
  const Damage cases[] = {
      {"climb reaches the root without a further entry",
       [](FileImage& f) {
         // BBBB descends under ZZZZ, lies above AAAA and climbs, but the root has no entry at
         // index 1.
         f.PutKeyBlock(4096, 8, {Child(V(8, "ZZZZ"), 5120)});
         f.PutKeyBlock(5120, 8, {Leaf(V(8, "AAAA"), 1536)});
         f.SetRoot(1, 4096);
       },
       1, 110},
      {"deeper than 16 levels",
       [](FileImage& f) {
         // Seventeen index blocks, each naming the next, stand above a valid leaf at 4096 + 17 *
         // 1024. No address repeats, so the error comes from the depth and not from a loop.
         for (uint32_t i = 0; i < 17; ++i) f.PutKeyBlock(4096 + 1024 * i, 4, {Child(EndValue(4), 5120 + 1024 * i)});
         f.PutKeyBlock(4096 + 1024 * 17, 4, {Entry{0, EndValue(4)}});
         f.SetRoot(0, 4096);
       },
       0, 106},
      {"child pointer back to the root",
       [](FileImage& f) {
         f.PutKeyBlock(4096, 4, {Child(EndValue(4), 4096)});
         f.SetRoot(0, 4096);
       },
       0, 107},
      {"child pointer back up two levels",
       [](FileImage& f) {
         f.PutKeyBlock(4096, 4, {Child(EndValue(4), 5120)});
         f.PutKeyBlock(5120, 4, {Child(EndValue(4), 4096)});
         f.SetRoot(0, 4096);
       },
       0, 107},
      {"two entries sharing a child that the search climbs out of",
       [](FileImage& f) {
         // BBBB enters block 5120 through BBBC, climbs past A000, and the next entry leads to 5120
         // again. The block is not its own ancestor, so comparing a child with the blocks above it
         // would not reveal the repeat.
         f.PutKeyBlock(4096, 8, {Child(V(8, "BBBC"), 5120), Child(V(8, "BBBD"), 5120), Child(EndValue(8), 6144)});
         f.PutKeyBlock(5120, 8, {Leaf(V(8, "A000"), 1536)});
         f.PutKeyBlock(6144, 8, {Entry{0, EndValue(8)}});
         f.SetRoot(1, 4096);
       },
       1, 107},
      {"child pointer at a record block",
       [](FileImage& f) {
         f.PutKeyBlock(4096, 4, {Child(EndValue(4), 5120)});
         f.PutRecordBlock(5120, {Image({}, Text("AAAA"), 0)});
         f.SetRoot(0, 4096);
       },
       0, 106},
      {"root of a wrong block type",
       [](FileImage& f) {
         Bytes b(1024, 0);
         b[0] = 0xFB;
         // The self-address is correct, which leaves the type byte as the reason for the error.
         PutBe32(b.data() + 1, 4096);
         f.Put(4096, b);
         f.SetRoot(0, 4096);
       },
       0, 106},
      {"root with a wrong self-address",
       [](FileImage& f) {
         f.PutKeyBlock(4096, 4, {Entry{0, EndValue(4)}});
         f.PutWord(4097, 0x00002000);
         f.SetRoot(0, 4096);
       },
       0, 107},
      {"root beyond the end of the file",
       [](FileImage& f) {
         f.PutKeyBlock(4096, 4, {Entry{0, EndValue(4)}});
         f.SetRoot(0, 4096);
         // Leaves 600 of the root's 1024 bytes, so the block starts inside the file but cannot be
         // read whole.
         f.Truncate(4096 + 600);
       },
       0, 105},
      {"more entries than the block holds",
       [](FileImage& f) {
         f.PutKeyBlock(4096, 4, {Entry{0, EndValue(4)}});
         // An entry takes 9 bytes for key size 4: a 4-byte pointer, the length byte and the key.
         // 114 is the smallest count that must be refused.
         f.PutHalf(4100, 114);  // (1024 - 6) / 9 = 113 fit
         f.SetRoot(0, 4096);
       },
       0, 106},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(SearchError(d), d.error);
  }
}

}  // namespace
}  // namespace velk::keyed
