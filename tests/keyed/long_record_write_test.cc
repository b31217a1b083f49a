// Long records written through the string chain (data set aside by the
// flush, joined by the next write) and the field carry-over of a write by
// index (ExtraFlags bit 7).
#include <string>

#include <gtest/gtest.h>

#include "keyed/write_fixtures.h"

namespace velk::keyed::testing {
namespace {

Bytes Part(const std::string& id, char fill, size_t length) {
  Bytes b = Str(id);
  b.resize(length, uint8_t(fill));
  return b;
}

class LongRecordWrites : public ::testing::Test {
 protected:
  void Make(bool mapBased, uint8_t extraFlags) {
    NewFile spec;
    spec.mapBased = mapBased;
    spec.recordLength = 40;
    spec.extraFlags = extraFlags;
    spec.items = Items({{.key = 0, .offset = 0, .length = 6}, {.key = 1, .offset = 6, .length = 4}});
    CreateKeyed(path_, spec);
    session_ = std::make_unique<Session>(path_);
  }
  Session& s() { return *session_; }
  TempDir dir_;
  std::string path_ = dir_.File("long.dat");
  std::unique_ptr<Session> session_;
};

TEST_F(LongRecordWrites, DataSetAsideJoinsTheNextWriteAsOneRecord) {
  Make(true, 0x08);
  const Bytes first = Part("000001", 'a', 40), second = Part("zzzz", 'b', 40);
  ASSERT_EQ(s().Write(first), 0);
  ASSERT_EQ(s().Flush(), 0);
  ASSERT_EQ(s().Write(second), 0);  // replaces 000001 with both parts
  Bytes data;
  ASSERT_EQ(s().Read(Str("000001"), 0, &data), 0);
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(data, both);
  EXPECT_EQ(s().RecordCount(), 1);
  EXPECT_TRUE(s().Verified());
  // A rewrite without data set aside frees the piece.
  ASSERT_EQ(s().Write(Part("000001", 'c', 20)), 0);
  ASSERT_EQ(s().Read(Str("000001"), 0, &data), 0);
  EXPECT_EQ(data, Part("000001", 'c', 20));
  EXPECT_TRUE(s().Verified());
  // The data set aside lives until the next operation ends.
  ASSERT_EQ(s().Flush(), 0);
  ASSERT_EQ(s().Read(Str("000001"), 0), 0);
  ASSERT_EQ(s().Write(Part("000002", 'd', 30)), 0);
  ASSERT_EQ(s().Read(Str("000002"), 0, &data), 0);
  EXPECT_EQ(data, Part("000002", 'd', 30));
  EXPECT_TRUE(s().Verified());
}

TEST_F(LongRecordWrites, RemovingALongRecordFreesItsPieces) {
  Make(true, 0x08);
  for (int i = 0; i < 5; ++i) {
    const std::string id = "00000" + std::to_string(i);
    ASSERT_EQ(s().Write(Part(id, 'a', 40)), 0);
    ASSERT_EQ(s().Flush(), 0);
    ASSERT_EQ(s().Write(Part("tail", 'b', 35)), 0);
  }
  ASSERT_EQ(s().KeyRemove(Str("000002")), 0);
  EXPECT_EQ(s().RecordCount(), 4);
  EXPECT_TRUE(s().Verified());
}

TEST_F(LongRecordWrites, AFileWithoutLongRecordsOrWithFixedSlotsRefusesToSetDataAside) {
  Make(true, 0);
  ASSERT_EQ(s().Write(Part("000001", 'a', 10)), 0);
  EXPECT_EQ(s().Flush(), kErrEndOfRecord);
  session_.reset();
  std::remove(path_.c_str());
  Make(false, 0x08);  // fixed-record slots have no room for a piece's link
  ASSERT_EQ(s().Write(Part("000001", 'a', 10)), 0);
  EXPECT_EQ(s().Flush(), kErrEndOfRecord);
  EXPECT_TRUE(s().Verified());
}

class CarryOver : public ::testing::TestWithParam<bool> {};

TEST_P(CarryOver, AWriteByIndexAppendsTheOldDataLessItsTrailingZeros) {
  TempDir dir;
  const std::string path = dir.File("carry.dat");
  NewFile spec;
  spec.mapBased = GetParam();
  spec.recordLength = 40;
  spec.extraFlags = 0x80;
  spec.items = Items({{.key = 0, .offset = 0, .length = 6}});
  CreateKeyed(path, spec);
  Session s(path);
  ASSERT_EQ(s.Write(Str("000001old")), 0);
  const uint32_t number = s.CurrentNumber();
  ASSERT_EQ(s.IndexWrite(number, Str("000001new")), 0);
  Bytes data;
  ASSERT_EQ(s.Read(Str("000001"), 0, &data), 0);
  EXPECT_EQ(Trim(data), Str("000001new000001old"));
  // A whole-record write carries nothing over.
  ASSERT_EQ(s.Write(Str("000001w")), 0);
  ASSERT_EQ(s.Read(Str("000001"), 0, &data), 0);
  EXPECT_EQ(Trim(data), Str("000001w"));
  // Carried over beyond the record length: refused, the file unchanged.
  ASSERT_EQ(s.Write(Part("000001", 'x', 30)), 0);
  const Bytes before = s.Disk();
  EXPECT_EQ(s.IndexWrite(number, Part("000001", 'y', 20)), kErrEndOfRecord);
  EXPECT_EQ(s.Disk(), before);
  EXPECT_TRUE(s.Verified());
}

INSTANTIATE_TEST_SUITE_P(Layouts, CarryOver, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "MapBased" : "FixedRecord"; });

}  // namespace
}  // namespace velk::keyed::testing
