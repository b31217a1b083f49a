// Service numbering, thread affinity of services and handles, and the
// closing of a service's handles by VelkDestroyService.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/library_state.h"
#include "core/lookup.h"
#include "core/service_numbering.h"
#include "store/channel.h"
#include "store/library_settings.h"
#include "store/open_files.h"
#include "tests/core/test_support.h"
#include "velk.h"

namespace {

using velk::testing::CreateLocalService;
using velk::testing::OnOtherThread;
using velk::testing::PlantFile;
using velk::testing::PlantHandle;

// A clock that plays back a fixed list of readings.
std::vector<velk::platform::UtcTime> readings;
// PlayBack moves this index on by one at each call and reads with at(), so a clock read beyond the
// list throws std::out_of_range instead of running off the end. A test that fills the list must
// also set the index back to 0.
size_t nextReading = 0;
velk::platform::UtcTime PlayBack() { return readings.at(nextReading++); }

// The date and the hour are fixed, so the readings of a test differ in minute, second and
// millisecond alone.
velk::platform::UtcTime At(int minute, int second, int millisecond) {
  return {2024, 5, 1, 10, minute, second, millisecond};
}

TEST(ServiceNumbering, SeedAndStepsFollowTheClock) {
  readings = {At(12, 30, 7), At(12, 30, 7), At(12, 30, 7), At(12, 31, 999), At(13, 0, 0)};
  nextReading = 0;
  velk::ServiceNumbering numbering;
  EXPECT_EQ(numbering.HandleBase(), 0);
  // With the first reading at minute 12, second 30 and millisecond 7, the seed is 67108864 + 70000
  // + 3000 + 12 = 67181876.
  const int32_t seed = 0x4000000 + 7 * 10000 + 30 * 100 + 12;
  // A step is the millisecond of its reading plus one, here 7 + 1 = 8, so the first number is
  // 67181884.
  EXPECT_EQ(numbering.Next(&PlayBack), seed + 8);  // two readings: seed, then step
  EXPECT_EQ(numbering.HandleBase(), 8);
  // Same millisecond again: still a new number.
  EXPECT_EQ(numbering.Next(&PlayBack), seed + 16);
  // Millisecond 999 gives the largest step, 1000. The minute has changed too, but the seed is not
  // taken again, so it adds nothing.
  EXPECT_EQ(numbering.Next(&PlayBack), seed + 16 + 1000);
  // Millisecond 0 still gives a step of 1, which is what keeps two numbers from being equal.
  EXPECT_EQ(numbering.Next(&PlayBack), seed + 16 + 1000 + 1);
  EXPECT_EQ(numbering.HandleBase(), 8);  // fixed by the first number
  // All five readings are used up: two by the first number and one by each of the three that
  // follow.
  EXPECT_EQ(nextReading, readings.size());
}

class Services : public ::testing::TestWithParam<int> {
 protected:
  // The test parameter is handed to the library as its mode. As this is an ASSERT, a failed start
  // ends the test before its body runs.
  void SetUp() override { ASSERT_EQ(VelkLibInit(GetParam()), 1); }
  bool multithreaded() const { return GetParam() != 0; }
};

TEST_P(Services, NumbersIncreaseStrictlyFromTheClockSeed) {
  std::vector<int> numbers;
  for (int i = 0; i < 200; ++i) numbers.push_back(CreateLocalService());
  // 67108864 is 0x4000000, the fixed part of the seed; the clock can only add to it.
  EXPECT_GE(numbers[0], 67108864);
  for (size_t i = 1; i < numbers.size(); ++i) {
    // The real clock is used here, so the steps can't be foretold, only bounded: millisecond plus
    // one lies between 1 and 1000.
    EXPECT_GE(numbers[i] - numbers[i - 1], 1) << i;
    EXPECT_LE(numbers[i] - numbers[i - 1], 1000) << i;
  }
  // The base is the step of the first number, so it has the same bounds, and it is never 0 once a
  // service exists.
  const int base = velk::HandleBase();
  EXPECT_GE(base, 1);
  EXPECT_LE(base, 1000);
  for (int number : numbers) EXPECT_EQ(VelkDestroyService(number), 1);
  EXPECT_EQ(VelkLibShutDown(), 1);
}

TEST_P(Services, HandlesAreFoundByTableIndexFromTheBase) {
  const int service = CreateLocalService();
  velk::store::FileControl* file = PlantFile();
  const int first = PlantHandle(0, service, file);
  const int last = PlantHandle(249, service, file);
  EXPECT_EQ(first, velk::HandleBase());
  EXPECT_EQ(last, velk::HandleBase() + 249);
  for (int handle : {first, last}) {
    const velk::ChannelLookup found = velk::FindChannel(handle);
    ASSERT_EQ(found.service, velk::testing::RecordOf(service)) << handle;
    EXPECT_EQ(found.service->currentChannel->handle, handle);
    EXPECT_EQ(file->channel, found.service->currentChannel);
    // A successful lookup leaves the service marked as in a call. ReleaseCall has to clear that
    // before the next pass looks up the other handle of the same service.
    EXPECT_TRUE(found.service->inCall);
    EXPECT_NO_THROW(velk::ReleaseCall(*found.service));
    EXPECT_FALSE(found.service->inCall);
  }
  // Free entries carry handle 0, which is never a handle.
  EXPECT_EQ(velk::FindChannel(0).service, nullptr);
  // This number lies between the two planted handles, but table entry 1 was left free, so being in
  // range is not enough.
  EXPECT_EQ(velk::FindChannel(first + 1).service, nullptr);
  // Both handles belong to this service. Closing them takes the file's handle count from 2 to 0,
  // and the file leaves the open list.
  EXPECT_EQ(VelkDestroyService(service), 1);
  EXPECT_FALSE(velk::store::AnyFileOpen());
}

TEST_P(Services, ServiceBelongsToItsCreatingThread) {
  const int service = CreateLocalService();
  OnOtherThread([&] {
    int value = 0;
    EXPECT_EQ(VelkGetLibOption(service, 0, &value), -183);
    EXPECT_EQ(VelkSetServiceOption(service, 0, 1), -183);
    EXPECT_EQ(VelkDestroyService(service), -183);
    // The other thread can make and use a service of its own.
    const int own = CreateLocalService();
    EXPECT_EQ(VelkGetLibOption(own, 0, &value), 1);
    EXPECT_EQ(VelkDestroyService(own), 1);
  });
  // Starts at 1, the value the other thread tried to set, so the 0 below must come from the call.
  int value = 1;
  EXPECT_EQ(VelkGetServiceOption(service, 0, &value), 1);
  EXPECT_EQ(value, 0);  // the other thread's set did not happen
  EXPECT_EQ(VelkDestroyService(service), 1);
  EXPECT_EQ(VelkLibShutDown(), 1);
}

TEST_P(Services, HandleAffinityIsEnforcedInMultithreadedMode) {
  const int service = CreateLocalService();
  const int handle = PlantHandle(3, service, PlantFile());
  int64_t position = 0;
  // The handle is found (the position call then succeeds).
  EXPECT_EQ(VelkGetPosition(handle, &position), 1);
  int fromOtherThread = 0;
  OnOtherThread([&] { fromOtherThread = VelkGetPosition(handle, &position); });
  // PlantHandle copies the owner thread from the service. Only multithreaded mode compares it for
  // handles, whereas a service number is refused on a foreign thread in both modes.
  EXPECT_EQ(fromOtherThread, multithreaded() ? -184 : 1);
  EXPECT_FALSE(velk::testing::RecordOf(service)->inCall);
  EXPECT_EQ(VelkDestroyService(service), 1);
}

TEST_P(Services, DestroyClosesOnlyItsOwnHandles) {
  const int a = CreateLocalService();
  const int b = CreateLocalService();
  velk::store::FileControl* shared = PlantFile("shared");
  velk::store::FileControl* own = PlantFile("own");
  const int a1 = PlantHandle(3, a, shared);
  const int b1 = PlantHandle(5, b, shared);
  const int a2 = PlantHandle(7, a, own);
  // Two handles, a1 and b1, share this file, so it must outlive the first of the two services.
  ASSERT_EQ(shared->handleCount, 2);

  EXPECT_EQ(VelkDestroyService(a), 1);
  auto& table = velk::store::ChannelTable();
  EXPECT_EQ(table[3].handle, 0);
  EXPECT_EQ(table[3].file, nullptr);
  EXPECT_EQ(table[7].handle, 0);
  EXPECT_EQ(table[5].handle, b1);
  // The shared file stays open for b's handle; a's own file is gone.
  EXPECT_EQ(shared->handleCount, 1);
  EXPECT_EQ(velk::store::FirstOpenFile(), shared);
  // The file a had to itself was added behind the shared one, so a null link shows that it was
  // taken off the list.
  EXPECT_EQ(shared->nextOpenFile, nullptr);
  int64_t position = 0;
  EXPECT_EQ(VelkGetPosition(a1, &position), -184);
  EXPECT_EQ(VelkGetPosition(a2, &position), -184);
  EXPECT_EQ(VelkGetPosition(b1, &position), 1);
  // Service b and its handle are still there, so the shutdown is refused; it succeeds once b is
  // destroyed.
  EXPECT_EQ(VelkLibShutDown(), -187);

  EXPECT_EQ(VelkDestroyService(b), 1);
  EXPECT_EQ(table[5].handle, 0);
  EXPECT_FALSE(velk::store::AnyFileOpen());
  EXPECT_EQ(VelkLibShutDown(), 1);
}

TEST_P(Services, DestroyWaitsForAFileInUseByAnotherThread) {
  if (!multithreaded()) GTEST_SKIP() << "ownership exists only in multithreaded mode";
  velk::store::FileControl* file = PlantFile();
  velk::store::WakeSignal otherCall;
  ASSERT_NO_THROW(file->ownership.Take(otherCall));  // a call of another service runs
  // 0 stands for "not returned yet", as the calls return 1 on success and a negative number on
  // failure.
  std::atomic<int> result{0};
  std::thread destroyer([&] {
    // The service is created on this thread because only its creating thread may destroy it.
    const int service = CreateLocalService();
    PlantHandle(9, service, file);
    result = VelkDestroyService(service);
  });
  while (file->ownership.QueueLength() < 2) std::this_thread::yield();
  // The queue length counts the owner as well, so a length of 2 means that the destroying thread
  // has lined up behind otherCall.
  EXPECT_EQ(result.load(), 0);  // still waiting
  // This passes the file to the waiting thread; without it the join below would never return.
  EXPECT_NO_THROW(file->ownership.HandOn(otherCall));
  destroyer.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(velk::store::ChannelTable()[9].handle, 0);
  EXPECT_FALSE(velk::store::AnyFileOpen());
}

INSTANTIATE_TEST_SUITE_P(Modes, Services, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param ? std::string("Multithreaded")
                                             : std::string("SingleThreaded");
                         });

}  // namespace
