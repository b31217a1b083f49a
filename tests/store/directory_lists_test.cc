// The data dictionary lists of the directory load: layouts with their field
// strings, layoutFields, trailingFields, the head entry's items (headerItemNine,
// the note), entries the lists ignore, and dictionaries that cannot be loaded.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "create_test_support.h"
#include "directory_fixture.h"
#include "store/directory.h"
#include "store/directory_lists.h"
#include "store/directory_state.h"
#include "store/update_protocol.h"

namespace velk::store::testing {
namespace {

// A field entry: name item of length m = 4 + definition length + 1 (the last
// byte of the name item is not part of the definition), byte 3 0xB9.
Bytes Field(const std::string& definition) {
  Bytes e = {uint8_t(4 + definition.size()), 'F', 'D', 0xB9};
  e.insert(e.end(), definition.begin(), definition.end());
  e.push_back('~');  // byte m: outside bytes 4 .. m-1
  return e;
}

Bytes Layout(const std::string& name) {
  Bytes e = {4, 'V', 'A', 'R', 'x', uint8_t(name.size())};
  e.insert(e.end(), name.begin(), name.end());
  return e;
}

// The field string of `definitions`: length, B9, definitions joined by "%", FF.
Bytes StringOf(const std::vector<std::string>& definitions) {
  Bytes s = {0, 0, 0xB9};
  for (size_t i = 0; i < definitions.size(); ++i) {
    if (i != 0) s.push_back('%');
    s.insert(s.end(), definitions[i].begin(), definitions[i].end());
  }
  s.push_back(0xFF);
  s[0] = uint8_t(s.size() >> 8);
  s[1] = uint8_t(s.size());
  return s;
}

class DirectoryListsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSettings(); }

  // Loads the chain and returns the error number (-1 for none); the lists
  // are left in `state_`.
  int Load(const std::vector<Bytes>& forward, const std::vector<Bytes>& backward = {}) {
    const std::string path = dir_.File("file" + std::to_string(count_++));
    MakeChainFile(path, forward, backward);
    OpenKeyed open(path);
    const int error = ErrorOf([&] { LoadDirectory(*open); });
    if (open->directory) state_ = *open->directory;
    UnlockHeader(*open);
    return error;
  }

  TempDir dir_;
  int count_ = 0;
  DirectoryState state_;
};

TEST_F(DirectoryListsTest, TwoLayoutsEachWithTheirFields) {
  ASSERT_EQ(Load({kHeadEntryBytes, Field("pre"), Layout("CUST"), Field("NAME"), Field("CITY"),
                  ToBytes("\x06KEY001\x02id"), Layout("ORDER"), Field("NO")}),
            -1);
  ASSERT_EQ(state_.layouts.size(), 2u);
  EXPECT_EQ(state_.layouts[0].name, "CUST");
  // A field ahead of the first layout joins the string collected for it.
  EXPECT_EQ(state_.layouts[0].fields, StringOf({"pre", "NAME", "CITY"}));
  EXPECT_EQ(state_.layouts[1].name, "ORDER");
  EXPECT_EQ(state_.layouts[1].fields, StringOf({"NO"}));
  EXPECT_EQ(state_.layoutFields, state_.layouts[0].fields);
  EXPECT_FALSE(state_.trailingFields);
  ASSERT_EQ(state_.keyNames.size(), 1u);  // the key name between them is the directory's
}

TEST_F(DirectoryListsTest, LayoutWithoutFieldsStillCounts) {
  ASSERT_EQ(Load({kHeadEntryBytes, Layout("A"), Layout("B"), Field("X")}), -1);
  ASSERT_EQ(state_.layouts.size(), 2u);
  EXPECT_EQ(state_.layouts[0].fields, StringOf({}));
  EXPECT_EQ(state_.layouts[1].fields, StringOf({"X"}));
}

TEST_F(DirectoryListsTest, WithoutLayoutsAllPositiveFieldsFormLayoutFields) {
  ASSERT_EQ(Load({kHeadEntryBytes, Field("A"), Field(""), Field("BC")}, {Field("T1"), Field("T2")}), -1);
  EXPECT_TRUE(state_.layouts.empty());
  EXPECT_EQ(state_.layoutFields, StringOf({"A", "", "BC"}));
  // Fields before the head are trailing fields only.
  EXPECT_EQ(state_.trailingFields, StringOf({"T1", "T2"}));

  ASSERT_EQ(Load({kHeadEntryBytes}), -1);
  EXPECT_EQ(state_.layoutFields, (Bytes{0, 4, 0xB9, 0xFF}));
  EXPECT_FALSE(state_.trailingFields);
  EXPECT_FALSE(state_.headerItemNine);
  EXPECT_FALSE(state_.dictionaryNote);
}

TEST_F(DirectoryListsTest, EntriesTheListsIgnore) {
  const std::vector<Bytes> ignored = {
      {},                                  // empty entry
      {3, 'F', 0xB9},                      // too short to be a field entry
      {3, 'a', 'b', 0xB9, 'c'},            // m below 4
      {9, 'F', 'D', 0xB9, 'a'},            // definition runs past the entry
      {5, 'V', 'A', 'R', 'x', 1, 'n'},     // m of 5: not a layout entry
      ToBytes("\x06KEY001\x02id"),
  };
  std::vector<Bytes> chain = {kHeadEntryBytes};
  chain.insert(chain.end(), ignored.begin(), ignored.end());
  ASSERT_EQ(Load(chain, ignored), -1);
  EXPECT_TRUE(state_.layouts.empty());
  EXPECT_EQ(state_.layoutFields, StringOf({}));
  EXPECT_FALSE(state_.trailingFields);
}

TEST_F(DirectoryListsTest, LayoutNamesAreCaseBlindAndMustExist) {
  ASSERT_EQ(Load({kHeadEntryBytes, {4, 'v', 'a', 'R', 0, 2, 'o', 'k'}}), -1);
  ASSERT_EQ(state_.layouts.size(), 1u);
  EXPECT_EQ(state_.layouts[0].name, "ok");
  EXPECT_EQ(Load({kHeadEntryBytes, {4, 'V', 'A', 'R', 0, 0}}), 81);
  EXPECT_EQ(Load({kHeadEntryBytes, {4, 'V', 'A', 'R', 0}}), 81);
  EXPECT_EQ(Load({kHeadEntryBytes, {4, 'V', 'A', 'R', 0, 5, 'a', 'b'}}), 81);
  // Before the head a layout entry means nothing.
  EXPECT_EQ(Load({kHeadEntryBytes}, {{4, 'V', 'A', 'R', 0, 0}}), -1);
}

TEST_F(DirectoryListsTest, HeadEntryItemsGiveItemNineAndTheNote) {
  // Items 0..9: the name, items 1..2 empty, item 3 the note, 4..8 one byte
  // each, item 5 with a two-byte prefix, item 9 a field string whose length
  // bytes are stale.
  Bytes head = kHeadEntryBytes;
  head.insert(head.end(), {0, 0});
  head.insert(head.end(), {6, '!', 'h', 'e', 'l', 'l', 'o'});
  head.insert(head.end(), {1, 'a'});
  head.insert(head.end(), {0x80, 3, 'b', 'c', 'd'});
  head.insert(head.end(), {1, 'e', 1, 'f', 1, 'g'});
  head.insert(head.end(), {6, 0x77, 0x77, 0xB9, 'Q', 'R', 0xFF});
  ASSERT_EQ(Load({head}), -1);
  ASSERT_TRUE(state_.dictionaryHeader);
  const DictionaryHeader& h = *state_.dictionaryHeader;
  EXPECT_EQ(h.items[0].offset, 1);
  EXPECT_EQ(h.items[0].length, 8);
  EXPECT_EQ(h.items[3].length, 6);
  EXPECT_EQ(h.items[5].offset, 22);  // past the two prefix bytes
  EXPECT_EQ(h.items[5].length, 3);
  EXPECT_EQ(h.items[9].length, 6);
  EXPECT_EQ(state_.dictionaryNote, std::optional<std::string>("hello"));
  EXPECT_EQ(state_.headerItemNine, (Bytes{0, 6, 0xB9, 'Q', 'R', 0xFF}));

  // A note without "!" or of one byte is no note; a missing item nine is none.
  Bytes plain = kHeadEntryBytes;
  plain.insert(plain.end(), {0, 0, 5, 'h', 'e', 'l', 'l', 'o'});
  ASSERT_EQ(Load({plain}), -1);
  EXPECT_FALSE(state_.dictionaryNote);
  EXPECT_FALSE(state_.headerItemNine);
  Bytes bang = kHeadEntryBytes;
  bang.insert(bang.end(), {0, 0, 1, '!'});
  ASSERT_EQ(Load({bang}), -1);
  EXPECT_FALSE(state_.dictionaryNote);
  // An item that runs past the entry ends the items there.
  Bytes cut = kHeadEntryBytes;
  cut.insert(cut.end(), {0, 0, 40, '!', 'x'});
  ASSERT_EQ(Load({cut}), -1);
  EXPECT_FALSE(state_.dictionaryNote);
  EXPECT_EQ(state_.dictionaryHeader->items[3].length, 0);
}

TEST_F(DirectoryListsTest, FieldStringsThatOutgrowTheScratchAreaAreRefused) {
  // 140 field entries of 250 definition bytes: more than 32,768 bytes in all.
  const std::string path = dir_.File("big");
  const std::string definition(250, 'd');
  const Bytes field = Field(definition);
  {
    Created file(KeyedParameters({4}), path);
    BeginUpdate(*file);
    PutDirectoryRecord(*file, 0, kHeadEntryBytes.data(), kHeadEntryBytes.size());
    for (int i = 1; i <= 140; ++i) PutDirectoryRecord(*file, i, field.data(), field.size());
    EndUpdate(*file);
  }
  OpenKeyed open(path);
  EXPECT_EQ(ErrorOf([&] { LoadDirectory(*open); }), 81);
  // Nothing of the failed load is kept.
  EXPECT_TRUE(open->directory == nullptr || !open->directory->layoutFields);
  UnlockHeader(*open);

  store::FieldString s;
  const Bytes big(kFieldStringLimit - 4, 'x');
  s.Add(big.data(), big.size());  // exactly at the limit with its frame
  EXPECT_EQ(s.Close().size(), kFieldStringLimit);
  store::FieldString t;
  t.Add(big.data(), big.size());
  EXPECT_EQ(ErrorOf([&] { t.Add(big.data(), 0); }), 81);  // the "%" passes it
}

}  // namespace
}  // namespace velk::store::testing
