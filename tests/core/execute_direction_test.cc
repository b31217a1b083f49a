// VelkExecuteDirection through the C interface on a keyed file built byte by
// byte: the handle moves along its current key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keyed/read_fixtures.h"
#include "tests/core/test_support.h"
#include "velk.h"

namespace {

using namespace velk::keyed::testing;

const std::vector<std::string> kData = {"B200Z010 rec0", "A100Y020 rec1", "D400X030 rec2", "C300W040 rec3",
                                        "E500V050 rec4", "F600U060 rec5", "H800T070 rec6", "G700S080 rec7"};

class ExecuteDirection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(VelkLibInit(0), 1);
    service_ = velk::testing::CreateLocalService();
    FileSpec spec = StandardSpec(false);
    spec.selfDescribing = true;
    FileImage image(spec);
    PutStandardRecords(image, kData, false);
    image.Write(dir_.File("records"));
    ASSERT_GE(VelkOpen(service_, &handle_, dir_.File("records").c_str(), 0, nullptr, nullptr, 0), 0);
  }
  std::string Read() {
    DataRef r{0, nullptr};
    const int result = VelkRead(handle_, &r, 0);
    return result == 1 ? std::string(static_cast<const char*>(r.data), size_t(r.length))
                       : "error " + std::to_string(result);
  }
  TempDir dir_;
  int service_ = 0, handle_ = 0;
};

TEST_F(ExecuteDirection, MovesStepsMinusOneEntriesAlongTheCurrentKey) {
  EXPECT_EQ(Read(), kData[1]);  // A100
  ASSERT_EQ(VelkExecuteDirection(handle_, 1), 1) << "one step stays where the handle is";
  EXPECT_EQ(Read(), kData[0]);  // B200
  ASSERT_EQ(VelkExecuteDirection(handle_, 3), 1);
  EXPECT_EQ(Read(), kData[4]) << "C300 and D400 passed over";  // E500
  EXPECT_EQ(VelkExecuteDirection(handle_ + 1, 1), -184);
}

}  // namespace
