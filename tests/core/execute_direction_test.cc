// VelkExecuteDirection through the C interface on a keyed file built byte by
// byte: the handle moves along its current key, forwards and backwards, and
// off either end. The same steps run on a local service and through
// velk-server over TCP and TLS, where the step count crosses the wire as a
// 32-bit field that must come back negative.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "keyed/read_fixtures.h"
#include "server/service_fixture.h"
#include "velk.h"

namespace {

using namespace velk::keyed::testing;
using velk::testing::ServiceKind;

const std::vector<std::string> kData = {"B200Z010 rec0", "A100Y020 rec1", "D400X030 rec2", "C300W040 rec3",
                                        "E500V050 rec4", "F600U060 rec5", "H800T070 rec6", "G700S080 rec7"};

class ExecuteDirection : public ::testing::TestWithParam<ServiceKind> {
 protected:
  void SetUp() override {
    ASSERT_EQ(VelkLibInit(0), 1);
    fixture_ = std::make_unique<velk::testing::ServiceFixture>(GetParam());
    ASSERT_NE(fixture_->service(), 0);
    FileSpec spec = StandardSpec(false);
    spec.selfDescribing = true;
    FileImage image(spec);
    PutStandardRecords(image, kData, false);
    image.Write(fixture_->RealPath("records"));
    ASSERT_GE(VelkOpen(fixture_->service(), &handle_, fixture_->Path("records").c_str(), 0, nullptr, nullptr, 0), 0);
  }
  void TearDown() override {
    if (handle_ != 0) {
      EXPECT_EQ(VelkClose(handle_), 1);
    }
  }
  std::string Read() {
    DataRef r{0, nullptr};
    const int result = VelkRead(handle_, &r, 0);
    return result == 1 ? std::string(static_cast<const char*>(r.data), size_t(r.length)).substr(0, 4)
                       : "error " + std::to_string(result);
  }
  std::unique_ptr<velk::testing::ServiceFixture> fixture_;
  int handle_ = 0;
};

TEST_P(ExecuteDirection, MovesStepsMinusOneEntriesAlongTheCurrentKey) {
  // Key 0 in order: A100 B200 C300 D400 E500 F600 G700 H800. Each row: the
  // steps given after the read before it, and what the next read returns.
  struct Step {
    int steps;
    const char* next;
  };
  const Step steps[] = {
      {1, "B200"},          // one step stays on A100
      {3, "E500"},          // C300 and D400 passed over
      {-1, "D400"},         // two back from E500: C300
      {0, "D400"},          // one back from D400: C300
      {-1, "C300"},         // two back from D400: B200
      {20, "error -3"},     // off the far end
      {-20, "error -3"},    // off the near end: at the end too
  };
  ASSERT_EQ(Read(), "A100");
  for (const Step& step : steps) {
    ASSERT_EQ(VelkExecuteDirection(handle_, step.steps), 1) << step.steps;
    EXPECT_EQ(Read(), step.next) << "after " << step.steps << " steps";
  }
  EXPECT_EQ(VelkExecuteDirection(handle_ + 1, 1), -184);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExecuteDirection, ::testing::ValuesIn(velk::testing::kAllServiceKinds),
                         [](const auto& info) { return std::string(velk::testing::KindName(info.param)); });

}  // namespace
