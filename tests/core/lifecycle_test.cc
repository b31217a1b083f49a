// Library lifecycle sequences. Each case runs in a process of its own (CTest
// runs every case separately), since a process can initialise the library
// only once. Every case runs in single- and multithreaded mode.
#include <gtest/gtest.h>

#include "core/library_state.h"
#include "remote/loopback_server.h"
#include "tests/core/test_support.h"
#include "velk.h"

namespace {

using velk::testing::CreateLocalService;

class Lifecycle : public ::testing::TestWithParam<int> {
 protected:
  int mode() const { return GetParam(); }
};

TEST_P(Lifecycle, InitialisesOnlyOnce) {
  EXPECT_EQ(VelkLibInit(mode()), 1);
  EXPECT_EQ(VelkLibInit(mode()), -187);
  EXPECT_EQ(VelkLibInit(!mode()), -187);
  // The first initialisation still stands.
  const int service = CreateLocalService();
  EXPECT_EQ(VelkDestroyService(service), 1);
  EXPECT_EQ(VelkLibShutDown(), 1);
}

TEST_P(Lifecycle, NothingWorksBeforeInit) {
  int service = 0;
  int value = 0;
  DataRef record = {0, nullptr};
  EXPECT_EQ(VelkLibShutDown(), -185);
  EXPECT_EQ(VelkCreateService(&service, nullptr, 0, 0, nullptr, nullptr, nullptr), -185);
  EXPECT_EQ(VelkDestroyService(12345), -183);
  EXPECT_EQ(VelkGetLibOption(12345, 0, &value), -183);
  EXPECT_EQ(VelkRead(12345, &record, 0), -184);
  // A refused shut-down does not spoil the later initialisation.
  EXPECT_EQ(VelkLibInit(mode()), 1);
  EXPECT_EQ(VelkLibShutDown(), 1);
}

TEST_P(Lifecycle, ShutDownIsFinal) {
  ASSERT_EQ(VelkLibInit(mode()), 1);
  const int service = CreateLocalService();
  ASSERT_EQ(VelkDestroyService(service), 1);
  EXPECT_EQ(VelkLibShutDown(), 1);
  EXPECT_EQ(VelkLibShutDown(), -186);
  int again = 0;
  int value = 0;
  EXPECT_EQ(VelkCreateService(&again, nullptr, 0, 0, nullptr, nullptr, nullptr), -186);
  EXPECT_EQ(VelkLibInit(mode()), -187);
  EXPECT_EQ(VelkGetLibOption(service, 0, &value), -183);
  EXPECT_EQ(VelkDestroyService(service), -183);
}

TEST_P(Lifecycle, ShutDownWaitsForEveryService) {
  ASSERT_EQ(VelkLibInit(mode()), 1);
  const int first = CreateLocalService();
  EXPECT_EQ(VelkLibShutDown(), -187);
  // Still fully usable.
  int value = 0;
  EXPECT_EQ(VelkGetLibOption(first, 0, &value), 1);
  EXPECT_EQ(value, -1);
  const int second = CreateLocalService();
  EXPECT_EQ(VelkDestroyService(first), 1);
  EXPECT_EQ(VelkLibShutDown(), -187);
  EXPECT_EQ(VelkGetServiceOption(second, 0, &value), 1);
  EXPECT_EQ(VelkDestroyService(second), 1);
  EXPECT_EQ(VelkLibShutDown(), 1);
}

TEST_P(Lifecycle, LocalAndRemoteServiceForms) {
  ASSERT_EQ(VelkLibInit(mode()), 1);
  int local1 = 0, local2 = 0, remote = 0;
  // No host, or a host without a port: local services.
  EXPECT_EQ(VelkCreateService(&local1, nullptr, 5000, 0, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(VelkCreateService(&local2, "server", 0, 1, nullptr, "a", "b"), 1);
  // A host and a port make a remote service; with no server listening the
  // set-up fails: -87 and no service is made.
  const velk::testing::RefusingLoopbackPort refusing;
  EXPECT_EQ(VelkCreateService(&remote, "127.0.0.1", refusing.port(), 0, nullptr, nullptr, nullptr),
            -87);
  EXPECT_EQ(remote, 0);
  EXPECT_EQ(velk::Library().serviceCount.load(), 2u);
  EXPECT_EQ(VelkCreateService(nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr), -196);
  EXPECT_EQ(VelkDestroyService(local1), 1);
  EXPECT_EQ(VelkDestroyService(local2), 1);
  EXPECT_EQ(VelkLibShutDown(), 1);
}

TEST_P(Lifecycle, DestroyRefusesWhatIsNotAService) {
  ASSERT_EQ(VelkLibInit(mode()), 1);
  EXPECT_EQ(VelkDestroyService(1), -183);  // no service exists at all
  const int service = CreateLocalService();
  EXPECT_EQ(VelkDestroyService(0), -183);
  EXPECT_EQ(VelkDestroyService(service + 1), -183);
  EXPECT_EQ(VelkDestroyService(service), 1);
  EXPECT_EQ(VelkDestroyService(service), -183);
  EXPECT_EQ(VelkLibShutDown(), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, Lifecycle, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param ? std::string("Multithreaded")
                                             : std::string("SingleThreaded");
                         });

}  // namespace
