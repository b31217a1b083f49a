// The directory chain by position: reads, writes that replace in place, move
// with re-linking or append at either end, positions past the ends, removal
// rules, and a looping chain that must end in an error number.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyed/dictionary.h"
#include "base/coding.h"
#include "store/create_test_support.h"
#include "store/directory.h"
#include "store/file_header.h"

namespace velk::keyed {
namespace {

namespace kh = store::keyed_header;
using store::testing::Created;
using store::testing::ErrorOf;
using store::testing::KeyedParameters;
using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

class DictionaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::testing::ResetSettings();
    file_.emplace(KeyedParameters({4}, 0, 100, false, 1), dir_.File("file"));  // 1 KB blocks
  }
  store::FileControl& F() { return **file_; }

  void Write(int position, const std::string& text) {
    const Bytes e = B(text);
    DictionaryWrite(F(), position, e.data(), e.size());
  }
  int WriteError(int position, const std::string& text) {
    return ErrorOf([&] { Write(position, text); });
  }
  std::string Read(int position) {
    const Bytes e = DictionaryRead(F(), position);
    return std::string(e.begin(), e.end());
  }
  int ReadError(int position) {
    return ErrorOf([&] { DictionaryRead(F(), position); });
  }
  int RemoveError(int position) {
    return ErrorOf([&] { DictionaryRemove(F(), position); });
  }
  uint32_t Head() { return GetU32(F().header.data() + kh::kDirectoryHead); }
  store::DirectoryRecordPlace PlaceOf(uint32_t address) { return store::ReadRecordAt(F(), address).place; }
  // The address of the record at `position`, by walking the links.
  uint32_t AddressAt(int position) {
    uint32_t a = Head();
    for (int i = 0; i != position; i += position > 0 ? 1 : -1) {
      a = position > 0 ? PlaceOf(a).next : PlaceOf(a).previous;
    }
    return a;
  }

  store::testing::TempDir dir_;
  std::optional<Created> file_;
};

TEST_F(DictionaryTest, WritesOnAnEmptyChainAndAppends) {
  EXPECT_EQ(WriteError(5, "x"), 2);
  EXPECT_EQ(WriteError(1, "x"), 2);
  EXPECT_EQ(ReadError(0), 11);
  Write(0, "head");
  ASSERT_NE(Head(), 0u);
  EXPECT_EQ(store::ReadBlock(F(), Head() & ~0xFFu, store::kWantAnyType).data[0], 0xFB);
  Write(1, "one");
  EXPECT_EQ(PlaceOf(Head()).next, AddressAt(1));
  EXPECT_EQ(PlaceOf(AddressAt(1)).previous, Head());
  EXPECT_EQ(WriteError(3, "three"), 2);
  EXPECT_EQ(Read(0), "head");
  EXPECT_EQ(Read(1), "one");
  EXPECT_EQ(ReadError(2), 11);
  Write(2, "");  // an empty entry is kept as it is
  EXPECT_EQ(Read(2), "");
}

TEST_F(DictionaryTest, RewritesKeepTheAddressOrMoveWithTheirNeighbours) {
  Write(0, "head");
  Write(1, "one");
  Write(2, "two");
  const uint32_t one = AddressAt(1);
  Write(1, "ONE");
  EXPECT_EQ(AddressAt(1), one);
  EXPECT_EQ(Read(1), "ONE");

  // Too long for the rest of its block: it moves to a new one.
  const std::string big(990, 'L');
  Write(1, big);
  const uint32_t moved = AddressAt(1);
  EXPECT_NE(moved & ~0xFFu, one & ~0xFFu);
  EXPECT_EQ(PlaceOf(Head()).next, moved);
  EXPECT_EQ(PlaceOf(AddressAt(2)).previous, moved);
  EXPECT_EQ(PlaceOf(moved).previous, Head());
  EXPECT_EQ(Read(1), big);

  Write(-1, "before");
  Write(0, "a longer head");
  EXPECT_EQ(PlaceOf(Head()).length, 10u + 13u);  // DirectoryHead names the new record
  EXPECT_EQ(PlaceOf(AddressAt(1)).previous, Head());
  EXPECT_EQ(PlaceOf(AddressAt(-1)).next, Head());
  const std::vector<std::string> expected = {"a longer head", big, "two"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Read(i), expected[size_t(i)]);
  EXPECT_EQ(Read(-1), "before");
}

TEST_F(DictionaryTest, NegativePositionsLinkBeforeTheHead) {
  Write(0, "head");
  const uint32_t head = Head();
  Write(-1, "m1");
  EXPECT_EQ(Head(), head);
  EXPECT_EQ(PlaceOf(head).previous, AddressAt(-1));
  EXPECT_EQ(PlaceOf(AddressAt(-1)).next, head);
  Write(-2, "m2");
  EXPECT_EQ(Read(-1), "m1");
  EXPECT_EQ(Read(-2), "m2");
  EXPECT_EQ(ReadError(-3), 11);
  EXPECT_EQ(WriteError(-4, "x"), 2);
  EXPECT_EQ(ReadError(1), 11);
}

TEST_F(DictionaryTest, RemovalRelinksAndGuardsTheHead) {
  EXPECT_EQ(RemoveError(0), 11);
  Write(0, "head");
  Write(1, "one");
  Write(2, "two");
  Write(-1, "m1");
  Write(-2, "m2");
  EXPECT_EQ(RemoveError(0), 13);
  EXPECT_EQ(RemoveError(3), 11);
  EXPECT_EQ(RemoveError(-3), 11);

  DictionaryRemove(F(), 1);
  EXPECT_EQ(Read(1), "two");
  EXPECT_EQ(PlaceOf(Head()).next, AddressAt(1));
  EXPECT_EQ(PlaceOf(AddressAt(1)).previous, Head());
  DictionaryRemove(F(), -1);
  EXPECT_EQ(Read(-1), "m2");
  EXPECT_EQ(PlaceOf(Head()).previous, AddressAt(-1));
  EXPECT_EQ(PlaceOf(AddressAt(-1)).next, Head());

  DictionaryRemove(F(), 1);
  DictionaryRemove(F(), -1);
  EXPECT_EQ(PlaceOf(Head()).next, 0u);
  EXPECT_EQ(PlaceOf(Head()).previous, 0u);
  // The only record: the chain is empty and its block free again.
  const uint32_t block = Head() & ~0xFFu;
  DictionaryRemove(F(), 0);
  EXPECT_EQ(Head(), 0u);
  EXPECT_EQ(GetU32(F().header.data() + kh::kFreeChain), block);
  EXPECT_EQ(ReadError(0), 11);
  Write(0, "again");
  EXPECT_EQ(Read(0), "again");
}

TEST_F(DictionaryTest, ALoopingChainEndsInError111) {
  Write(0, "head");
  Write(1, "one");
  Write(2, "two");
  // Point record 2 back at record 1.
  store::DirectoryRecordRef two = store::ReadRecordAt(F(), AddressAt(2));
  PutU32(two.block->data.data() + two.place.start + store::kRecordNext, AddressAt(1));
  EXPECT_EQ(ReadError(7), 111);
  EXPECT_EQ(RemoveError(7), 111);
  EXPECT_EQ(Read(2), "two");
}

}  // namespace
}  // namespace velk::keyed
