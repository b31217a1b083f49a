// Every exported call checks its plain arguments before it looks up its
// service or handle, and a lookup that finds nothing ends the call cleanly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/test_support.h"
#include "velk.h"

namespace {

// Checks exact result codes of the exported calls against a small planted setup. SetUp starts the
// library in the parameter's mode, then makes a service, a file and a handle that ties the two
// together. The tests pass numbers one above the planted handle or service, so the code that comes
// back tells whether an argument check or the lookup ended the call.
class ArgumentChecks : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_EQ(VelkLibInit(GetParam()), 1);
    service_ = velk::testing::CreateLocalService();
    file_ = velk::testing::PlantFile();
    file_->recordLength = 64;  // room for the test record: the writes get past their checks
    handle_ = velk::testing::PlantHandle(0, service_, file_);
  }
  int service_ = 0;
  int handle_ = 0;
  velk::store::FileControl* file_ = nullptr;
};

TEST_P(ArgumentChecks, PlainArgumentsAreCheckedBeforeTheLookup) {
  // Were the lookup done first, the rows using this would return -184, as the PasswordCopy row
  // does, instead of their argument's code.
  const int bogus = handle_ + 1;
  char bytes[8];
  DataRef ref = {0, bytes};
  // Claims four bytes but points at none, unlike ref, which has length 0 and a valid pointer.
  DataRef noData = {4, nullptr};
  int64_t position = 0;
  int number = 0;
  uint64_t time = 0;
  // The calls run in row order while the array is initialised, so every result is in before the
  // first comparison.
  const struct {
    const char* name;
    int result;
    int expected;
  } cases[] = {
      {"Read null", VelkRead(bogus, nullptr, 0), -196},
      {"Read mode 4", VelkRead(handle_, &ref, 4), -196},
      {"KeyRead null key", VelkKeyRead(bogus, &ref, nullptr, 0, 0), -196},
      {"GetKey null data", VelkGetKey(bogus, &noData, 0, 0), -196},
      {"GetPosition null", VelkGetPosition(bogus, nullptr), -196},
      {"GetKeyPosition null", VelkGetKeyPosition(bogus, &ref, 0, nullptr), -196},
      {"GetRecordNumber null", VelkGetRecordNumber(bogus, nullptr, 0), -196},
      {"Write null", VelkWrite(bogus, nullptr, 0), -196},
      {"PasswordSet 181", VelkPasswordSet(bogus, "x", 181, 0), -47},
      {"PasswordSet null", VelkPasswordSet(bogus, nullptr, 5, 0), -61},
      {"GetFileTime which 3", VelkGetFileTime(bogus, &time, 3), -33},
      {"SetFileTime which -1", VelkSetFileTime(bogus, 0, -1), -33},
      {"GetFileInfo null", VelkGetFileInfo(bogus, 0, nullptr), -196},
      {"GetKeyLayout null size", VelkGetKeyLayout(bogus, nullptr, nullptr), -196},
      {"Open null path", VelkOpen(service_, &number, nullptr, 0, nullptr, nullptr, 0), -13},
      {"Open null handle", VelkOpen(service_, nullptr, "f", 0, nullptr, nullptr, 0), -196},
      {"Erase null path", VelkErase(service_, nullptr), -196},
      {"PasswordCopy bad source", VelkPasswordCopy(handle_, bogus), -184},
      {"GetPosition ok", VelkGetPosition(handle_, &position), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
  // Holds after the rows that use the planted handle too, including the successful GetPosition.
  EXPECT_EQ(file_->ownership.QueueLength(), 0u);
}

TEST_P(ArgumentChecks, ServiceCallsRefuseUnknownServices) {
  // The path is not null here, so -183 comes from the service lookup.
  EXPECT_EQ(VelkFileCreate(service_ + 1, "f", 1, 10, 0, 0, nullptr, 0, 0, 0), -183);
  EXPECT_EQ(VelkErase(service_ + 1, "f"), -183);
  EXPECT_FALSE(velk::testing::RecordOf(service_)->inCall);
}

// Each value goes to VelkLibInit and picks the name suffix: 1 gives Multithreaded.
INSTANTIATE_TEST_SUITE_P(Modes, ArgumentChecks, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param ? std::string("Multithreaded")
                                             : std::string("SingleThreaded");
                         });

}  // namespace
