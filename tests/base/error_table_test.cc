#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "base/error.h"

namespace {

struct Row {
  int number;
  int enumerated;
  const char* text;
};

constexpr Row kRows[] = {
#define VELK_ERROR(number, name, text) {number, velk::kErr##name, text},
#include "base/error_table.def"
#undef VELK_ERROR
};

// The enum and the texts come from one table: every row's name is its own
// number, no number appears twice, and each non-empty text is what the
// lookup answers.
TEST(ErrorTable, EnumAndTextsComeFromOneTable) {
  std::set<int> seen;
  int previous = -1;
  for (const Row& row : kRows) {
    EXPECT_EQ(row.enumerated, row.number);
    EXPECT_TRUE(seen.insert(row.number).second) << "number twice: " << row.number;
    EXPECT_GT(row.number, previous) << "rows out of order at " << row.number;
    previous = row.number;
    const std::string expected = row.text[0] == 0 ? "Unknown Error" : row.text;
    EXPECT_EQ(velk::ErrorText(row.number), expected) << row.number;
  }
  EXPECT_EQ(velk::kErrDirectory, 6);
  EXPECT_EQ(velk::kErrDataWrite, 8);
  EXPECT_EQ(velk::kErrInvalidParameter, 195);
}

TEST(RaiseCorruption, RecordsWhereTheDamageWasFound) {
  const int line = __LINE__ + 2;
  try {
    velk::RaiseCorruption(velk::kErrBadKeyBlockHeader);
  } catch (const velk::Error& e) {
    EXPECT_EQ(e.number(), 106);
    EXPECT_EQ(e.line(), line);
    ASSERT_NE(e.file(), nullptr);
    EXPECT_NE(std::strstr(e.file(), "error_table_test.cc"), nullptr) << e.file();
    EXPECT_STREQ(e.what(), "Keyed file error (Bad key block hdr)");
    return;
  }
  FAIL() << "nothing raised";
}

TEST(RaiseCorruption, PlainRaiseNamesNoSource) {
  try {
    velk::RaiseError(velk::kErrNotFound);
  } catch (const velk::Error& e) {
    EXPECT_EQ(e.file(), nullptr);
    EXPECT_EQ(e.line(), 0);
    return;
  }
  FAIL() << "nothing raised";
}

// Every step runs; the first failure is the one kept, error 0 included
// (a busy file is a failure, not a success).
TEST(FirstError, RunsEveryStepAndKeepsTheFirst) {
  velk::FirstError first;
  int ran = 0;
  first.Run([&] { ++ran; });
  EXPECT_FALSE(first.failed());
  EXPECT_NO_THROW(first.RaiseIfFailed());
  first.Run([&] { ++ran, velk::RaiseError(velk::kErrBusy); });
  first.Run([&] { ++ran, velk::RaiseError(velk::kErrFileMutexUnlock); });
  first.Run([&] { ++ran, throw std::bad_alloc(); });
  EXPECT_EQ(ran, 4);
  ASSERT_TRUE(first.failed());
  EXPECT_EQ(first.number(), 0);
  try {
    first.RaiseIfFailed();
    FAIL() << "nothing raised";
  } catch (const velk::Error& e) {
    EXPECT_EQ(e.number(), 0);
  }
}

TEST(FirstError, ClassifiesForeignExceptions) {
  velk::FirstError memory, other;
  memory.Run([] { throw std::bad_alloc(); });
  other.Run([] { throw 5; });
  EXPECT_EQ(memory.number(), velk::kErrNoMemory);
  EXPECT_EQ(other.number(), velk::kErrInternal);
}

}  // namespace
