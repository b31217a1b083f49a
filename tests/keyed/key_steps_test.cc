// Stepping along a key: next and previous entries across block boundaries,
// steps by a count, ordinals both ways, and the fast paths with their
// fall-back to a search.
#include "keyed/key_steps.h"

#include <gtest/gtest.h>

#include "keyed/key_ordinals.h"
#include "keyed/key_search.h"
#include "keyed/read_fixtures.h"

namespace velk::keyed {
namespace {

using namespace testing;

constexpr int kKs = 4;
const std::vector<std::string> kKeys = {"K010", "K020", "K030", "K040", "K050", "K060", "K070", "K080"};

uint32_t RecordOf(size_t i) { return 1536 + 23 * uint32_t(i); }

// Key 0 holds kKeys, `perLeaf` entries a block: 3 gives two levels, 2 three.
class KeyStepsTest : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    FileImage image(StandardSpec(false));
    std::vector<Entry> entries;
    for (size_t i = 0; i < kKeys.size(); ++i) entries.push_back(Leaf(Value(kKs, Text(kKeys[i])), RecordOf(i)));
    uint32_t next = 4096;
    image.SetRoot(0, PutTree(image, kKs, entries, GetParam(), next, 1024));
    image.Write(dir.File("steps"));
    open = std::make_unique<OpenFile>(dir.File("steps"));
  }
  EngineCall Call() { return EngineCall(open->file(), open->handle()); }

  // The key the found fields name, as text; "EOF" for the end-of-file entry.
  static std::string FoundText(EngineCall& call, int result) {
    if (result == 2) return "EOF";
    const uint8_t* k = call.keys().foundKey;
    return std::string(k + 1, k + 1 + k[0]);
  }

  // Moves the handle onto the found entry as a read would.
  static void MoveToFound(EngineCall& call) {
    KeyPositionTable& t = call.keys();
    t.currentRecord = t.foundRecord;
    KeyPosition& p = t.positions[0];
    p.block = t.foundBlock;
    p.index = t.foundIndex;
    std::copy(t.foundKey, t.foundKey + kKs + 1, p.keyValue);
  }

  // A position on key `text` as the handle holds it, found by a search.
  PositionRef At(EngineCall& call, const std::string& text) {
    held = Value(kKs, Text(text));
    EXPECT_EQ(FindKey(call, 0, held.data(), false), 0);
    return PositionRef{call.keys().foundBlock, call.keys().foundIndex, held.data()};
  }

  TempDir dir;
  std::unique_ptr<OpenFile> open;
  Bytes held;
};

TEST_P(KeyStepsTest, NextEntryWalksEveryEntryInOrderThenEndOfFile) {
  EngineCall call = Call();
  std::vector<std::string> seen;
  for (int guard = 0; guard < 20; ++guard) {
    const int r = NextEntry(call, 0, PositionOf(call.keys(), 0));
    seen.push_back(FoundText(call, r));
    if (r != 0) break;
    MoveToFound(call);
  }
  std::vector<std::string> expected = kKeys;
  expected.push_back("EOF");
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(call.keys().foundRecord, 0u);  // the end-of-file entry's pointer
}

TEST_P(KeyStepsTest, PriorEntryWalksBackToTheFirstEntryThenEnds) {
  EngineCall call = Call();
  Bytes end = EndValue(kKs);
  ASSERT_EQ(FindKey(call, 0, end.data(), false), 0);
  MoveToFound(call);
  std::vector<std::string> seen;
  for (int guard = 0; guard < 20; ++guard) {
    const int r = PriorEntry(call, 0, PositionOf(call.keys(), 0));
    seen.push_back(FoundText(call, r));
    if (r != 0) break;
    MoveToFound(call);
  }
  std::vector<std::string> expected(kKeys.rbegin(), kKeys.rend());
  expected.push_back("EOF");  // 2 before the first entry
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(call.path().leftover, -1);
}

TEST_P(KeyStepsTest, StepEntriesByCounts) {
  struct Case {
    std::string from;  // "" = before the first entry
    int64_t n;
    std::string found;
    int leftover;
  };
  const Case cases[] = {
      {"", 1, "K010", 0},      {"", -1, "EOF", -1},     {"", 8, "K080", 0},      {"", 9, "EOF", 0},
      {"", 10, "EOF", 0},      {"", 12, "EOF", 2},      {"K050", 1, "K060", 0},  {"K050", 3, "K080", 0},
      {"K050", 4, "EOF", 0},   {"K050", -1, "K040", 0}, {"K050", -4, "K010", 0}, {"K050", -5, "EOF", -1},
      {"K050", -7, "EOF", -3}, {"K050", 0, "K050", 0},  {"K045", 1, "K050", 0},  {"K045", -1, "K040", 0},
      {"K045", 2, "K060", 0},  {"K081", -1, "K080", 0}, {"K030", 5, "K080", 0},  {"K080", -7, "K010", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " by " + std::to_string(c.n));
    EngineCall call = Call();
    Bytes from = c.from.empty() ? Bytes(kKs + 1, 0) : Value(kKs, Text(c.from));
    if (c.from.empty()) from[0] = 0xFF;
    const int r = StepEntries(call, 0, PositionRef{0, 0, from.data()}, c.n);
    EXPECT_EQ(FoundText(call, r), c.found);
    EXPECT_EQ(r, c.found == "EOF" ? 2 : 0);
    EXPECT_EQ(call.path().leftover, c.leftover);
    if (r == 0) {
      // The path leads to the entry reached.
      EXPECT_EQ(call.path().blocks[call.path().depth - 1], call.keys().foundBlock);
      EXPECT_EQ(call.path().indexes[call.path().depth - 1], call.keys().foundIndex);
    }
  }
}

TEST_P(KeyStepsTest, OrdinalsBothWays) {
  EngineCall call = Call();
  for (int64_t n = 0; n < int64_t(kKeys.size()); ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(EntryAtOrdinal(call, 0, n), 0);
    EXPECT_EQ(FoundText(call, 0), kKeys[size_t(n)]);
    EXPECT_EQ(call.keys().foundRecord, RecordOf(size_t(n)));
    Bytes v = Value(kKs, Text(kKeys[size_t(n)]));
    ASSERT_EQ(FindKey(call, 0, v.data(), false), 0);
    EXPECT_EQ(OrdinalOfEntry(call, 0), n);
  }
  // The end-of-file entry has an ordinal of its own.
  EXPECT_EQ(EntryAtOrdinal(call, 0, int64_t(kKeys.size())), 2);
  EXPECT_EQ(call.keys().foundRecord, 0u);
  Bytes end = EndValue(kKs);
  ASSERT_EQ(FindKey(call, 0, end.data(), false), 0);
  EXPECT_EQ(OrdinalOfEntry(call, 0), int64_t(kKeys.size()));
  EXPECT_EQ(EntryAtOrdinal(call, 0, int64_t(kKeys.size()) + 1), 2);
  EXPECT_EQ(EntryAtOrdinal(call, 0, -1), 2);
}

TEST_P(KeyStepsTest, StaleHintsFallBackToASearch) {
  EngineCall call = Call();
  PositionRef p = At(call, "K050");
  const uint32_t record = call.keys().foundRecord;
  struct Hint {
    const char* name;
    uint32_t block;
    int32_t index;
    uint32_t currentRecord;
  };
  const Hint hints[] = {
      {"the entry moved to another index", p.block, p.index == 0 ? 1 : p.index - 1, record},
      {"the entry names another record", p.block, p.index, record + 23},
      {"the block is no key block any more", 512 + 1024, 0, record},  // zero block: type 0
      {"the index lies beyond the block", p.block, 40, record},
  };
  // A zero block at 1536 with its own address, as a freed block would be.
  Bytes freed(1024, 0);
  PutBe32(freed.data() + 1, 1536);
  ASSERT_EQ(::pwrite(open->file().descriptor, freed.data(), freed.size(), 1536), 1024);
  for (const Hint& h : hints) {
    SCOPED_TRACE(h.name);
    call.keys().currentRecord = h.currentRecord;
    const PositionRef stale{h.block, h.index, p.keyValue};
    EXPECT_EQ(NextEntry(call, 0, stale), 0);
    EXPECT_EQ(FoundText(call, 0), "K060");
    EXPECT_EQ(PriorEntry(call, 0, stale), 0);
    EXPECT_EQ(FoundText(call, 0), "K040");
  }
}

TEST_P(KeyStepsTest, NextEntryWhileALockIsHeldStaysOnTheCurrentEntry) {
  EngineCall call = Call();
  PositionRef p = At(call, "K050");
  MoveToFound(call);
  call.channel.lockAddress = call.keys().currentRecord;
  call.channel.lockLength = -1;
  call.keys().foundBlock = 0;
  EXPECT_EQ(NextEntry(call, 0, PositionOf(call.keys(), 0)), 0);
  EXPECT_EQ(FoundText(call, 0), "K050");
  EXPECT_EQ(call.keys().foundBlock, p.block);
  EXPECT_EQ(call.keys().foundRecord, RecordOf(4));
  call.channel.lockLength = 0;
  EXPECT_EQ(NextEntry(call, 0, PositionOf(call.keys(), 0)), 0);
  EXPECT_EQ(FoundText(call, 0), "K060");
}

INSTANTIATE_TEST_SUITE_P(Depths, KeyStepsTest, ::testing::Values(size_t{3}, size_t{2}),
                         [](const auto& info) { return "PerLeaf" + std::to_string(info.param); });

// The fast paths read only the remembered block: with a root that is no key
// block, a step inside a leaf still works, while one that must search fails.
TEST(KeySteps, FastPathsNeedNoSearch) {
  TempDir dir;
  FileImage image(StandardSpec(false));
  image.PutKeyBlock(4096, kKs, {Leaf(Value(kKs, Text("K010")), RecordOf(0)), Leaf(Value(kKs, Text("K020")), RecordOf(1)),
                                Leaf(Value(kKs, Text("K030")), RecordOf(2))});
  image.PutRecordBlock(5120, {Image({}, Text("junk"), 0)});
  image.SetRoot(0, 5120);
  image.Write(dir.File("fast"));
  OpenFile open(dir.File("fast"));
  EngineCall call(open.file(), open.handle());
  Bytes k020 = Value(kKs, Text("K020"));
  call.keys().currentRecord = RecordOf(1);
  const PositionRef p{4096, 1, k020.data()};
  EXPECT_EQ(NextEntry(call, 0, p), 0);
  EXPECT_EQ(call.keys().foundRecord, RecordOf(2));
  EXPECT_EQ(PriorEntry(call, 0, p), 0);
  EXPECT_EQ(call.keys().foundRecord, RecordOf(0));
  call.keys().currentRecord = RecordOf(2);  // the hint no longer holds: search
  EXPECT_EQ(ErrorOf([&] { NextEntry(call, 0, p); }), 106);
}

// A first entry holding the empty key equals the search made from before the
// first entry; one step still reaches it, not the entry after it.
TEST(KeySteps, OneStepFromTheStartReachesAnEmptyFirstKey) {
  TempDir dir;
  FileImage image(StandardSpec(false));
  image.PutKeyBlock(4096, kKs, {Leaf(Value(kKs, {}), RecordOf(0)), Leaf(Value(kKs, Text("K010")), RecordOf(1)),
                                Entry{0, EndValue(kKs)}});
  image.SetRoot(0, 4096);
  image.Write(dir.File("emptykey"));
  OpenFile open(dir.File("emptykey"));
  EngineCall call(open.file(), open.handle());
  EXPECT_EQ(StepEntries(call, 0, PositionOf(call.keys(), 0), 1), 0);
  EXPECT_EQ(call.keys().foundRecord, RecordOf(0));
  EXPECT_EQ(StepEntries(call, 0, PositionOf(call.keys(), 0), 2), 0);
  EXPECT_EQ(call.keys().foundRecord, RecordOf(1));
}

TEST(KeySteps, EmptyTreeEndsAtOnce) {
  TempDir dir;
  FileImage image(StandardSpec(false));
  image.Write(dir.File("empty"));
  OpenFile open(dir.File("empty"));
  EngineCall call(open.file(), open.handle());
  EXPECT_EQ(NextEntry(call, 0, PositionOf(call.keys(), 0)), 2);
  EXPECT_EQ(PriorEntry(call, 0, PositionOf(call.keys(), 0)), 2);
  EXPECT_EQ(call.path().leftover, -1);
  EXPECT_EQ(EntryAtOrdinal(call, 0, 0), 2);
}

// Walks over damaged trees end with an error number: two index entries
// naming one leaf, and an index block with an entry that is no child pointer.
TEST(KeySteps, DamagedTreesStopTheWalks) {
  TempDir dir;
  FileImage image(StandardSpec(false));
  image.PutKeyBlock(4096, kKs, {Child(Value(kKs, Text("K020")), 5120), Child(Value(kKs, Text("K040")), 5120),
                                Child(EndValue(kKs), 6144)});
  image.PutKeyBlock(5120, kKs, {Leaf(Value(kKs, Text("K010")), RecordOf(0)), Leaf(Value(kKs, Text("K020")), RecordOf(1))});
  image.PutKeyBlock(6144, kKs, {Entry{0, EndValue(kKs)}});
  image.SetRoot(0, 4096);
  image.Write(dir.File("shared"));
  {
    OpenFile open(dir.File("shared"));
    EngineCall call(open.file(), open.handle());
    EXPECT_EQ(ErrorOf([&] { EntryAtOrdinal(call, 0, 5); }), 107);
    Bytes k020 = Value(kKs, Text("K020"));
    EXPECT_EQ(ErrorOf([&] { StepEntries(call, 0, PositionRef{0, 0, k020.data()}, 3); }), 107);
  }
  image.PutKeyBlock(4096, kKs, {Child(Value(kKs, Text("K020")), 5120), Leaf(EndValue(kKs), 0)});
  image.Write(dir.File("mixed"));
  OpenFile open(dir.File("mixed"));
  EngineCall call(open.file(), open.handle());
  EXPECT_EQ(ErrorOf([&] { EntryAtOrdinal(call, 0, 4); }), 106);
  Bytes k020 = Value(kKs, Text("K020"));
  EXPECT_EQ(ErrorOf([&] { StepEntries(call, 0, PositionRef{0, 0, k020.data()}, 1); }), 106);
}

}  // namespace
}  // namespace velk::keyed
