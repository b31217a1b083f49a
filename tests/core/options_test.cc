// Library and service options of local services: defaults, ranges, errors.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "store/library_settings.h"
#include "store/open_files.h"
#include "tests/core/test_support.h"
#include "velk.h"

namespace {

using velk::testing::CreateLocalService;

// Checks the library-wide options and the per-service option through the C calls, and compares
// some of them with what the store itself reads. The parameter, 0 or 1, goes to VelkLibInit, so
// each test runs once in either mode, on a local service created after that. Library options are
// shared state: one test leaves option 4 at 9 and its next run expects 5 again, so the init in
// SetUp has to restore the defaults.
class Options : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_EQ(VelkLibInit(GetParam()), 1);
    service_ = CreateLocalService();
  }
  int Get(int option) {
    // A value that no test expects, so a call that returns 1 without storing anything shows up in
    // the caller's comparison.
    int value = 12345;
    EXPECT_EQ(VelkGetLibOption(service_, option, &value), 1) << option;
    return value;
  }
  int service_ = 0;
};

TEST_P(Options, LibraryDefaultsAfterInit) {
  // Switches read -1 when on, 0 when off; counts read their value.
  const int expected[] = {-1, 0, 0, 0, 5, 0, 0, 0, -1};
  for (int option = 0; option < 9; ++option) EXPECT_EQ(Get(option), expected[option]) << option;
  EXPECT_EQ(velk::store::LockBase(), 0x80000000u);
  EXPECT_EQ(velk::store::NewFileMode(), 0x180u);
  EXPECT_EQ(velk::store::FieldSeparator(), 0x8A);
  EXPECT_EQ(velk::store::Multithreaded(), GetParam() != 0);
}

struct SetCase {
  int option;
  int value;
  int expectedResult;
  int expectedReading;  // what VelkGetLibOption reads afterwards (option 0..8)
};

TEST_P(Options, LibrarySetRangesAndErrors) {
  // The rows run in order on one service and build on each other: after {5, 2000} is accepted,
  // 2001 and -5 are refused with -42 and the reading stays 2000. Switches turn on for 7 and for -3
  // alike and read back as -1.
  const SetCase cases[] = {
      {4, 21, -42, 5},    {4, -1, -42, 5},      {4, 20, 1, 20},   {4, 0, 1, 0},
      {5, 2000, 1, 2000}, {5, 2001, -42, 2000}, {5, -5, -42, 2000},
      {1, 7, 1, -1},      {1, 0, 1, 0},         {0, 0, 1, 0},     {0, -3, 1, -1},
      {2, 1, 1, -1},      {3, 1, 1, -1},        {6, 1, 1, -1},    {6, 0, 1, 0},
      {7, 1, 1, -1},      {7, 0, 1, 0},  // durable mode, a switch beyond the classic options
      {8, 0, 1, 0},       {8, 5, 1, -1},  // the read map
  };
  for (const SetCase& c : cases) {
    EXPECT_EQ(VelkSetLibOption(service_, c.option, c.value), c.expectedResult)
        << c.option << "=" << c.value;
    EXPECT_EQ(Get(c.option), c.expectedReading) << c.option << "=" << c.value;
  }
  // The store reads what the calls set.
  EXPECT_EQ(VelkSetLibOption(service_, 4, 9), 1);
  EXPECT_EQ(velk::store::LibraryOption(velk::store::kOptionBlockBuffers), 9);
}

TEST_P(Options, OptionNumbersOutsideTheTable) {
  for (int option : {9, -1, 100}) {
    // Must differ from 0, so that the 0 found afterwards proves the refused call wrote it.
    int value = 77;
    EXPECT_EQ(VelkGetLibOption(service_, option, &value), -196) << option;
    EXPECT_EQ(value, 0) << option;  // stored before the number is checked
    EXPECT_EQ(VelkSetLibOption(service_, option, 1), -196) << option;
  }
  // A local service has only option 0.
  for (int option : {1, -1, 100}) {
    int value = 0;
    EXPECT_EQ(VelkGetServiceOption(service_, option, &value), -196) << option;
    EXPECT_EQ(VelkSetServiceOption(service_, option, 1), -196) << option;
  }
  // A valid number with no place for the value gets the same code as a bad number.
  EXPECT_EQ(VelkGetLibOption(service_, 0, nullptr), -196);
  EXPECT_EQ(VelkGetServiceOption(service_, 0, nullptr), -196);
  int value = 0;
  // A number that names no service gives -183, even with a valid option and pointer.
  EXPECT_EQ(VelkGetLibOption(service_ + 1, 0, &value), -183);
  EXPECT_EQ(VelkSetLibOption(0, 0, 1), -183);
  EXPECT_EQ(VelkGetServiceOption(service_ + 1, 0, &value), -183);
  EXPECT_EQ(VelkSetServiceOption(0, 0, 1), -183);
}

TEST_P(Options, NoSharingChangesOnlyWhileNoFileIsOpen) {
  velk::store::FileControl* file = velk::testing::PlantFile();
  velk::testing::PlantHandle(0, service_, file);
  EXPECT_EQ(VelkSetLibOption(service_, 6, 1), -15);
  EXPECT_EQ(Get(6), 0);
  // Setting the value that option 6 already has is refused too: what counts is the open file, not
  // whether anything would change.
  EXPECT_EQ(VelkSetLibOption(service_, 6, 0), -15);
  // The refusal released the handle-table mutex it took.
  ASSERT_TRUE(velk::store::HandleTableMutex().try_lock());
  // try_lock took the mutex, and the accepted change of option 6 further down needs it free.
  velk::store::HandleTableMutex().unlock();
  // Other options are free to change meanwhile.
  EXPECT_EQ(VelkSetLibOption(service_, 2, 1), 1);
  EXPECT_EQ(VelkDestroyService(service_), 1);  // closes the file
  service_ = CreateLocalService();
  EXPECT_EQ(VelkSetLibOption(service_, 6, 1), 1);
  EXPECT_EQ(Get(6), -1);
}

TEST_P(Options, ServiceOptionZeroBelongsToEachService) {
  const int other = CreateLocalService();
  int value = 5;
  EXPECT_EQ(VelkGetServiceOption(service_, 0, &value), 1);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(VelkSetServiceOption(service_, 0, 3), 1);
  // The service keeps on or off, not the number: 3 was set, -1 is read.
  EXPECT_EQ(VelkGetServiceOption(service_, 0, &value), 1);
  EXPECT_EQ(value, -1);
  EXPECT_EQ(VelkGetServiceOption(other, 0, &value), 1);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(VelkSetServiceOption(service_, 0, 0), 1);
  EXPECT_EQ(VelkGetServiceOption(service_, 0, &value), 1);
  EXPECT_EQ(value, 0);
  EXPECT_FALSE(velk::testing::RecordOf(service_)->inCall);
}

INSTANTIATE_TEST_SUITE_P(Modes, Options, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param ? std::string("Multithreaded")
                                             : std::string("SingleThreaded");
                         });

}  // namespace
