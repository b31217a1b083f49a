// Files made by VelkFileCreate must satisfy every invariant the independent
// verifier checks, for each layout, block size and key definition form.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "verify/file_verifier.h"
#include "temp_dir.h"
#include "test_support.h"
#include "velk.h"

namespace {

// One row of the table, with the fields in the order VelkFileCreate takes them. The text in what
// also becomes the test name, so it must be unique and hold only letters, digits or underscores.
struct Creation {
  const char* what;
  unsigned recordLength, keyLength, maxRecords;
  const char* keyDefinition;
  unsigned options, blockSizeKB;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Creation. Without it a failing row is printed as raw bytes.
void PrintTo(const Creation& c, std::ostream* os) { *os << c.what; }

class CreateVerify : public ::testing::TestWithParam<Creation> {};

TEST_P(CreateVerify, FreshFileVerifiesClean) {
  const Creation& c = GetParam();
  ASSERT_EQ(VelkLibInit(0), 1);
  const int service = velk::testing::CreateLocalService();
  const velk::testing::TempDir dir;
  const std::string path = dir.File("file");
  ASSERT_EQ(VelkFileCreate(service, path.c_str(), 1, c.recordLength, c.keyLength, c.maxRecords,
                           c.keyDefinition, c.options, c.blockSizeKB, 0),
            1);
  // The library never opens the file between creation and this check, so the report covers exactly
  // what creation wrote.
  const velk::keyed::VerifyReport report = velk::keyed::VerifyKeyedFile(path);
  EXPECT_TRUE(report.ok) << ::testing::PrintToString(report.problems);
}

// Rows with keyLength 10 start their definition with 10; the row with keyLength 0 has only a
// bracketed segment.
INSTANTIATE_TEST_SUITE_P(
    Table, CreateVerify,
    ::testing::Values(
        Creation{"FixedOutsideKey", 100, 10, 0, "10", 0x40, 0},
        Creation{"FixedWithAlternate", 100, 10, 1000,
                 "10,[0:1:8]", 0x40, 1},
        Creation{"FixedKeyInData", 80, 0, 0, "[0:1:6]", 0x40, 4},
        Creation{"MapBased", 100, 10, 0, "10,[0:1:8]", 0x42, 0},
        Creation{"MapBasedLimited", 200, 10, 5000, "10,[0:1:8]", 0x42, 2},
        Creation{"MapBasedLongRecords", 8000, 10, 0, "10", 0x46, 0}),
    [](const ::testing::TestParamInfo<Creation>& info) { return info.param.what; });

}  // namespace

namespace {

// A file that held records and is opened with the clear bit comes back empty
// and sound, for both layouts.
class ClearVerify : public ::testing::TestWithParam<unsigned> {};

TEST_P(ClearVerify, ClearedFileIsEmptyAndSound) {
  ASSERT_EQ(VelkLibInit(0), 1);
  const int service = velk::testing::CreateLocalService();
  const velk::testing::TempDir dir;
  const std::string path = dir.File("file");
  ASSERT_EQ(VelkFileCreate(service, path.c_str(), 1, 60, 10, 0, "10,[0:1:8]", GetParam(), 1, 0), 1);
  int handle = 0;
  // A successful open returns the record length, here 60, and not 1.
  ASSERT_EQ(VelkOpen(service, &handle, path.c_str(), 0, nullptr, nullptr, 0), 60);
  // The 300 outside keys are all distinct, but i % 17 leaves only 17 values in the 8 bytes of the
  // alternate key. Each value therefore occurs 17 or 18 times, which fills that key with
  // duplicates.
  for (int i = 0; i < 300; ++i) {
    char key[11], data[61];
    std::snprintf(key, sizeof key, "%010d", i);
    std::snprintf(data, sizeof data, "%08d and some data to fill the record", i % 17);
    DataRef keyRef = {10, key};
    DataRef record = {60, data};
    ASSERT_EQ(VelkKeyWrite(handle, &record, &keyRef, 0), 1) << i;
  }
  ASSERT_EQ(VelkClose(handle), 1);
  // Proves the filled file sound first, so that a bad report at the end points to the clearing.
  ASSERT_TRUE(velk::keyed::VerifyKeyedFile(path).ok);

  ASSERT_EQ(VelkOpen(service, &handle, path.c_str(), 0, nullptr, nullptr, 0x08), 60);
  // Starts at -1 so that a call that returns 1 without storing a count cannot pass as an empty
  // file.
  int count = -1;
  EXPECT_EQ(VelkGetFileInfo(handle, 2, &count), 1);
  EXPECT_EQ(count, 0);
  DataRef record = {0, nullptr};
  EXPECT_EQ(VelkRecordRead(handle, &record, 1, 0, 0), -3);  // end of file
  ASSERT_EQ(VelkClose(handle), 1);
  const velk::keyed::VerifyReport report = velk::keyed::VerifyKeyedFile(path);
  EXPECT_TRUE(report.ok) << ::testing::PrintToString(report.problems);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ClearVerify, ::testing::Values(0x40u, 0x42u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           // Bit 0x02 selects the layout: 0x42 is named MapBased and 0x40
                           // FixedRecord.
                           return info.param & 0x02 ? std::string("MapBased") : std::string("FixedRecord");
                         });

}  // namespace
