// Per-file ownership among threads: FIFO hand-on through each waiter's own
// signal, without lost wake-ups, alone and through the call frame.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/call_frame.h"
#include "error_of.h"
#include "store/file_ownership.h"
#include "temp_dir.h"
#include "tests/core/test_support.h"
#include "velk.h"

namespace {

using velk::store::FileOwnership;
using velk::testing::ErrorOf;
using velk::store::WakeSignal;

void WaitForQueueLength(FileOwnership& ownership, size_t length) {
  while (ownership.QueueLength() < length) std::this_thread::yield();
}

TEST(FileOwnership, HandsOnInArrivalOrder) {
  constexpr int kWaiters = 6;
  for (int round = 0; round < 40; ++round) {
    FileOwnership ownership;
    WakeSignal first;
    ASSERT_NO_THROW(ownership.Take(first));
    std::vector<WakeSignal> signals(kWaiters);
    std::vector<int> order;
    std::mutex orderMutex;
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&, i] {
        EXPECT_NO_THROW(ownership.Take(signals[i]));
        EXPECT_TRUE(ownership.IsOwnedBy(signals[i]));
        {
          std::lock_guard<std::mutex> lock(orderMutex);
          order.push_back(i);
        }
        EXPECT_NO_THROW(ownership.HandOn(signals[i]));
      });
      // Line the waiters up one by one, so the arrival order is known.
      WaitForQueueLength(ownership, static_cast<size_t>(i) + 2);
    }
    EXPECT_NO_THROW(ownership.HandOn(first));
    for (std::thread& waiter : waiters) waiter.join();
    std::vector<int> expected;
    for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected) << "round " << round;
    EXPECT_EQ(ownership.QueueLength(), 0u);
  }
}

TEST(FileOwnership, OneOwnerAtATimeUnderContention) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  FileOwnership ownership;
  std::atomic<int> owners{0};
  std::atomic<bool> overlap{false};
  long total = 0;  // changed only by the owner
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      WakeSignal signal;
      for (int i = 0; i < kRounds; ++i) {
        ASSERT_NO_THROW(ownership.Take(signal));
        if (owners.fetch_add(1) != 0) overlap = true;
        ++total;
        owners.fetch_sub(1);
        ASSERT_NO_THROW(ownership.HandOn(signal));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();  // a lost wake-up hangs here
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(total, static_cast<long>(kThreads) * kRounds);
  EXPECT_EQ(ownership.QueueLength(), 0u);
}

TEST(FileOwnership, TryTakeAndHandOnRules) {
  FileOwnership ownership;
  WakeSignal a, b;
  EXPECT_EQ(ErrorOf([&] { ownership.HandOn(a); }), 49);  // nobody owns it
  EXPECT_TRUE(ownership.TryTake(a));
  EXPECT_FALSE(ownership.TryTake(b));  // busy, and b is not queued
  EXPECT_EQ(ownership.QueueLength(), 1u);
  EXPECT_EQ(ErrorOf([&] { ownership.HandOn(b); }), 49);  // not the owner
  EXPECT_TRUE(ownership.IsOwnedBy(a));
  EXPECT_NO_THROW(ownership.HandOn(a));
  EXPECT_TRUE(ownership.TryTake(b));
  EXPECT_NO_THROW(ownership.HandOn(b));
}

// Two services on two threads with handles on one file: the second call
// waits until the first hands the file on at its end.
TEST(FileOwnership, CallsOfTwoServicesTakeTurnsOnASharedFile) {
  ASSERT_EQ(VelkLibInit(1), 1);
  velk::store::FileControl* file = velk::testing::PlantFile();
  const int serviceA = velk::testing::CreateLocalService();
  const int handleA = velk::testing::PlantHandle(0, serviceA, file);

  std::atomic<bool> aInside{false}, aLeft{false};
  std::atomic<bool> bSawALeft{false};
  std::atomic<int> handleB{0};
  std::thread b;
  EXPECT_EQ(velk::FileCall(handleA, [&](velk::ServiceRecord&) {
              aInside = true;
              b = std::thread([&] {
                const int serviceB = velk::testing::CreateLocalService();
                handleB = velk::testing::PlantHandle(1, serviceB, file);
                EXPECT_EQ(velk::FileCall(handleB, [&](velk::ServiceRecord& call) {
                            bSawALeft = aLeft.load();
                            EXPECT_TRUE(file->ownership.IsOwnedBy(call.wakeSignal));
                            return 1;
                          }),
                          1);
                EXPECT_EQ(VelkDestroyService(serviceB), 1);
              });
              WaitForQueueLength(file->ownership, 2);  // b waits for the file
              aLeft = true;
              return 1;
            }),
            1);
  b.join();
  EXPECT_TRUE(aInside.load());
  EXPECT_TRUE(bSawALeft.load());
  EXPECT_EQ(file->ownership.QueueLength(), 0u);
  EXPECT_EQ(VelkDestroyService(serviceA), 1);
  EXPECT_FALSE(velk::store::AnyFileOpen());
  EXPECT_EQ(VelkLibShutDown(), 1);
}

}  // namespace

namespace {

// Two threads copy passwords across one pair of shared files in opposite
// directions. Each call owns its first file and needs the second: taken in
// the order the handles name them, the two calls would each hold what the
// other waits for. Every call must come back.
TEST(FileOwnership, PasswordCopiesCrossingTwoFilesDoNotDeadlock) {
  ASSERT_EQ(VelkLibInit(1), 1);
  const velk::testing::TempDir dir;
  const std::string paths[2] = {dir.File("f"), dir.File("g")};
  const int creator = velk::testing::CreateLocalService();
  for (const std::string& path : paths) {
    ASSERT_EQ(VelkFileCreate(creator, path.c_str(), 1, 20, 10, 0, "10", 0, 1, 0), 1);
  }
  ASSERT_EQ(VelkDestroyService(creator), 1);

  std::atomic<int> ready{0};
  auto copier = [&](int from, int to, int* lastCode) {
    const int service = velk::testing::CreateLocalService();
    int handles[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(VelkOpen(service, &handles[i], paths[i].c_str(), 0, nullptr, nullptr, 0), 20);
    }
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) *lastCode = VelkPasswordCopy(handles[to], handles[from]);
    EXPECT_EQ(VelkDestroyService(service), 1);
  };
  int codeA = 0, codeB = 0;
  std::thread a(copier, 0, 1, &codeA);
  std::thread b(copier, 1, 0, &codeB);
  a.join();
  b.join();
  // Neither file is held exclusively, so the copy itself is refused alike.
  EXPECT_EQ(codeA, codeB);
  EXPECT_NE(codeA, 0);
  EXPECT_FALSE(velk::store::AnyFileOpen());
  EXPECT_EQ(VelkLibShutDown(), 1);
}

}  // namespace
