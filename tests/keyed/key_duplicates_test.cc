// Key 0 with duplicates: every key 0 value carries a sequence number the
// record does not hold. Writes of equal key 0 data make distinct records;
// a write by index, the rewrite of a locked record (also when it moves to
// another block) and removes by index, by an alternate key's ordinal and of
// the current record all find the record's own key 0 entry, so that no
// entry is left pointing at freed space.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "keyed/write_fixtures.h"

namespace velk::keyed::testing {
namespace {

// id (6 bytes, key 0 with duplicates), tag (6, key 1, unique), name (4, key 2).
Bytes Rec(const std::string& id, const std::string& tag, const std::string& name, size_t tail = 0) {
  return Str(id + tag + name + std::string(tail, 'x'));
}

class Duplicates : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    NewFile spec;
    spec.mapBased = GetParam();
    spec.fillPercent = 0;  // map-based blocks fill to their last bytes, so grown records move
    spec.recordLength = 60;
    spec.items = Items({{.key = 0, .offset = 0, .length = 6, .flags = kSegDuplicates},
                        {.key = 1, .offset = 6, .length = 6, .flags = kSegUnique},
                        {.key = 2, .offset = 12, .length = 4}});
    CreateKeyed(path_, spec);
    session_ = std::make_unique<Session>(path_);
  }
  Session& s() { return *session_; }
  // The record number of the record with tag `tag`.
  uint32_t NumberOf(const std::string& tag) {
    EXPECT_EQ(s().Read(Str(tag), 1), 0) << tag;
    return s().CurrentNumber();
  }
  Bytes DataOf(const std::string& tag) {
    Bytes data;
    EXPECT_EQ(s().Read(Str(tag), 1, &data), 0) << tag;
    return Trim(data);
  }
  void Fill(int n) {
    for (int i = 0; i < n; ++i) {
      char tag[16];
      std::snprintf(tag, sizeof tag, "t%05d", i % 100000);
      ASSERT_EQ(s().Write(Rec("same01", tag, "nm" + std::to_string(i % 10) + "x")), 0);
    }
  }

  TempDir dir_;
  std::string path_ = dir_.File("dups.dat");
  std::unique_ptr<Session> session_;
};

TEST_P(Duplicates, EqualKeyZeroDataMakesRecordsThatDifferInTheSequenceNumber) {
  ASSERT_EQ(s().Write(Rec("same01", "tag001", "aaaa")), 0);
  ASSERT_EQ(s().Write(Rec("same01", "tag002", "bbbb")), 0);
  EXPECT_EQ(s().RecordCount(), 2);
  const DiskBlock leaf = ReadDiskBlock(s().Disk(), s().Root(0), 1024, 10);
  ASSERT_EQ(leaf.values.size(), 3u);
  EXPECT_EQ(leaf.values[0][0], 10);  // six bytes and the sequence number
  EXPECT_EQ(leaf.values[1][0], 10);
  EXPECT_TRUE(std::equal(leaf.values[0].begin() + 1, leaf.values[0].begin() + 7, leaf.values[1].begin() + 1));
  EXPECT_NE(leaf.values[0], leaf.values[1]);
  // Removal by key cannot name one of them.
  EXPECT_EQ(s().KeyRemove(Str("same01")), kErrInvalidOption);
  EXPECT_TRUE(s().Verified());
}

TEST_P(Duplicates, AWriteByIndexRewritesThatRecordAndKeepsItsEntry) {
  Fill(5);
  const uint32_t number = NumberOf("t00002");
  ASSERT_EQ(s().IndexWrite(number, Rec("same01", "t00002", "newn")), 0);
  EXPECT_EQ(s().RecordCount(), 5);
  EXPECT_EQ(DataOf("t00002"), Rec("same01", "t00002", "newn"));
  // A new key 0 moves the record to it; its sequence number stays.
  ASSERT_EQ(s().IndexWrite(number, Rec("other1", "t00002", "newn")), 0);
  EXPECT_EQ(s().RecordCount(), 5);
  EXPECT_EQ(Trim(s().InKeyOrder(0).front().second), Rec("other1", "t00002", "newn"));
  EXPECT_TRUE(s().Verified());
}

TEST_P(Duplicates, TheLockedRecordIsRewrittenInPlaceOfANewOne) {
  Fill(5);
  ASSERT_EQ(s().Read(Str("t00003"), 1, nullptr, 2), 0);  // read and lock
  ASSERT_EQ(s().Write(Rec("same01", "t00003", "lckd")), 0);
  EXPECT_EQ(s().RecordCount(), 5);
  EXPECT_EQ(DataOf("t00003"), Rec("same01", "t00003", "lckd"));
  // Without the lock the same write is a new record (its tag must differ).
  ASSERT_EQ(s().Write(Rec("same01", "t00099", "lckd")), 0);
  EXPECT_EQ(s().RecordCount(), 6);
  EXPECT_TRUE(s().Verified());
}

TEST_P(Duplicates, ALockedRecordGrownBeyondItsBlockMovesWithItsKeyZeroEntry) {
  Fill(70);  // more than one record block
  const uint32_t before = NumberOf("t00001");
  ASSERT_EQ(s().Read(Str("t00001"), 1, nullptr, 2), 0);
  ASSERT_EQ(s().Write(Rec("same01", "t00001", "grow", 44)), 0);
  EXPECT_EQ(s().RecordCount(), 70);
  if (GetParam()) {
    EXPECT_NE(s().CurrentNumber() & ~0xFFu, before & ~0xFFu);
  }
  EXPECT_EQ(DataOf("t00001"), Rec("same01", "t00001", "grow", 44));
  EXPECT_EQ(s().InKeyOrder(0).size(), 70u);
  EXPECT_TRUE(s().Verified());
}

TEST_P(Duplicates, RemovesByIndexByAlternateOrdinalAndOfTheCurrentRecordTakeTheKeyZeroEntry) {
  Fill(8);
  ASSERT_EQ(s().IndexRemove(NumberOf("t00004")), 0);
  EXPECT_TRUE(s().Verified());
  ASSERT_EQ(s().OrdinalRemove(1, 1), 0);  // t00000, the first in key 1
  EXPECT_TRUE(s().Verified());
  ASSERT_EQ(s().Read(Str("t00006"), 1), 0);
  ASSERT_EQ(s().Remove(), 0);
  EXPECT_TRUE(s().Verified());
  // An ordinal of key 0 cannot name one of equal values.
  EXPECT_EQ(s().OrdinalRemove(1, 0), kErrNotFound);
  EXPECT_EQ(s().RecordCount(), 5);
  std::vector<std::string> tags;
  for (const auto& [a, data] : s().InKeyOrder(1)) tags.emplace_back(data.begin() + 6, data.begin() + 12);
  EXPECT_EQ(tags, (std::vector<std::string>{"t00001", "t00002", "t00003", "t00005", "t00007"}));
  EXPECT_EQ(s().InKeyOrder(0).size(), 5u);
}

TEST_P(Duplicates, SequenceNumbersAreNeverHandedOutTwice) {
  // The counter numbers the sequence of key 0; a record with its own number
  // in an automatically numbered segment moves the counter.
  session_.reset();
  std::remove(path_.c_str());
  NewFile spec;
  spec.mapBased = GetParam();
  spec.recordLength = 40;
  spec.items = Items({{.key = 0, .offset = 0, .length = 6, .flags = kSegDuplicates},
                      {.key = 1, .offset = 6, .length = 4, .flags = kTypeDigits}});
  CreateKeyed(path_, spec);
  session_ = std::make_unique<Session>(path_);
  ASSERT_EQ(s().Write(Str("same01" "0005")), 0);  // its own number
  ASSERT_EQ(s().Write(Str("same01" "0000")), 0);  // numbered by the counter
  ASSERT_EQ(s().Write(Str("same01" "0000")), 0);
  EXPECT_EQ(s().RecordCount(), 3);
  EXPECT_EQ(s().InKeyOrder(0).size(), 3u);
  EXPECT_TRUE(s().Verified());
}

INSTANTIATE_TEST_SUITE_P(Layouts, Duplicates, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "MapBased" : "FixedRecord"; });

}  // namespace
}  // namespace velk::keyed::testing
