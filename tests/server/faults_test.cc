// What the server survives: a kill -9 in the middle of a stream of updates
// (no acknowledged update lost, locks freed by the kernel), a shutdown with
// a session stuck inside a call (given up after the drain timeout), a client killed
// while it holds locks (freed within the lease), and locks between local
// processes and remote sessions in both directions.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pipe_signal.h"
#include "server/counter_records.h"
#include "server/header_lock.h"
#include "server/server_process.h"
#include "temp_dir.h"
#include "verify/file_verifier.h"
#include "velk.h"

namespace velk::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kExclusive = 0x01;

int Create(const std::string& path) { return CreateLocally(path); }
int ReadAndLock(int handle, int n) { return ReadRecord(handle, n, 2); }
int Write(int handle, int n) { return WriteRecord(handle, n); }

// ---- kill -9 of the server ----------------------------------------------

// Kills per open mode: together at least a hundred per run, each at a random
// moment of a stream of writes.
constexpr int kKillsPerMode = 60;

class ServerKilled : public ::testing::TestWithParam<int> {};

TEST_P(ServerKilled, NoAcknowledgedUpdateIsLostAndTheLocksAreFree) {
  ASSERT_EQ(VelkLibInit(1), 1);
  const int mode = GetParam();
  TempDir root, scratch;
  ASSERT_EQ(Create(root.File("k.dat")), 1);
  std::mt19937 random(static_cast<unsigned>(mode) * 7919u + 17u);
  std::set<int> acknowledged;
  int next = 0;
  // A file held exclusively keeps its blocks in the server's cache unless
  // every acknowledged update is written back first.
  const std::vector<std::string> flags =
      mode == kExclusive ? std::vector<std::string>{"--durable-exclusive", "yes"} : std::vector<std::string>{};
  for (int run = 0; run < kKillsPerMode; ++run) {
    ServerProcess server(root.path(), scratch.path(), Transport::kPlain, flags);
    const int service = server.Connect();
    ASSERT_NE(service, 0);
    int handle = 0;
    // An exclusive open works: the kernel freed the locks of the server killed before.
    ASSERT_GE(VelkOpen(service, &handle, "k.dat", 0, nullptr, nullptr, mode), 0) << "run " << run;
    std::atomic<std::chrono::steady_clock::rep> killedAt{0};
    std::thread killer([&, delay = 1 + random() % 25] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      killedAt = std::chrono::steady_clock::now().time_since_epoch().count();
      ::kill(server.pid(), SIGKILL);
    });
    int rc = 1;
    for (int i = 0; i < 100000 && rc == 1; ++i) {
      rc = Write(handle, next);
      if (rc == 1) acknowledged.insert(next);
      ++next;
    }
    const auto failedAt = std::chrono::steady_clock::now();
    killer.join();
    // The failure is reported at once (one refused connect), without
    // waiting for a stall limit.
    EXPECT_TRUE(rc == -87 || rc == -197) << rc;
    EXPECT_LT(failedAt - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(killedAt.load())), 5s);
    EXPECT_EQ(VelkDestroyService(service), 1);
    server.Stop(SIGKILL);
  }
  int local = 0, handle = 0;
  ASSERT_EQ(VelkCreateService(&local, nullptr, 0, 0, nullptr, nullptr, nullptr), 1);
  ASSERT_GE(VelkOpen(local, &handle, root.File("k.dat").c_str(), 0, nullptr, nullptr, 0), 0);
  EXPECT_GT(acknowledged.size(), size_t(kKillsPerMode));
  for (int n : acknowledged) {
    // Read and lock: no dead server holds a record lock.
    ASSERT_EQ(ReadAndLock(handle, n), 1) << "acknowledged record " << n << " lost";
  }
  EXPECT_EQ(VelkRecordUnlock(handle), 1);
  EXPECT_EQ(VelkFileLock(handle), 1);
  EXPECT_EQ(VelkClose(handle), 1);
  // An update torn by the kill was rolled back by the first local lookup.
  const keyed::VerifyReport report = keyed::VerifyKeyedFile(root.File("k.dat"));
  EXPECT_TRUE(report.ok) << (report.problems.empty() ? "" : report.problems.front());
}

INSTANTIATE_TEST_SUITE_P(Opens, ServerKilled, ::testing::Values(0, kExclusive),
                         [](const auto& info) { return info.param == 0 ? "Shared" : "Exclusive"; });

// ---- SIGTERM while sessions are busy --------------------------------------

TEST(Shutdown, ATermSignalAnswersTheCallsInFlightClosesEveryFileAndExitsZero) {
  ASSERT_EQ(VelkLibInit(1), 1);
  TempDir root, scratch;
  constexpr int kSessions = 8;
  for (int s = 0; s < kSessions; ++s) ASSERT_EQ(Create(root.File("f" + std::to_string(s) + ".dat")), 1);
  ServerProcess server(root.path(), scratch.path(), Transport::kPlain);
  std::vector<std::set<int>> acknowledged(kSessions);
  std::atomic<int> ready{0};
  std::vector<std::thread> clients;
  for (int s = 0; s < kSessions; ++s) {
    clients.emplace_back([&, s] {
      const int service = server.Connect();
      int handle = 0;
      const std::string path = "f" + std::to_string(s) + ".dat";
      if (service == 0 || VelkOpen(service, &handle, path.c_str(), 0, nullptr, nullptr, s % 2) < 0) return;
      ready.fetch_add(1);
      for (int n = 0; n < 100000; ++n) {
        const int rc = Write(handle, n);
        if (rc != 1) break;
        acknowledged[s].insert(n);
      }
      VelkDestroyService(service);
    });
  }
  while (ready.load() < kSessions) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  for (std::thread& client : clients) client.join();
  int local = 0;
  ASSERT_EQ(VelkCreateService(&local, nullptr, 0, 0, nullptr, nullptr, nullptr), 1);
  for (int s = 0; s < kSessions; ++s) {
    const std::string path = root.File("f" + std::to_string(s) + ".dat");
    int handle = 0;
    ASSERT_GE(VelkOpen(local, &handle, path.c_str(), 0, nullptr, nullptr, kExclusive), 0) << path;
    EXPECT_FALSE(acknowledged[s].empty());
    for (int n : acknowledged[s]) {
      const std::string record = RecordOf(n);
      DataRef key{7, const_cast<char*>(record.data())}, out{0, nullptr};
      ASSERT_EQ(VelkKeyRead(handle, &out, &key, 0, 0), 1) << path << " record " << n;
    }
    EXPECT_EQ(VelkClose(handle), 1);
    EXPECT_TRUE(keyed::VerifyKeyedFile(path).ok) << path;
  }
}

TEST(Shutdown, ASessionStuckOnAHeaderLockEndsTheServerAfterTheDrainTimeoutWithStatusOne) {
  ASSERT_EQ(VelkLibInit(1), 1);
  TempDir root, scratch;
  ASSERT_EQ(Create(root.File("k.dat")), 1);
  ServerProcess server(root.path(), scratch.path(), Transport::kPlain, {"--drain-timeout", "1"});
  // The client runs on a thread of its own (its service belongs to it):
  // one write, then a second once the header lock is held here.
  std::atomic<int> stage{0};
  int first = 0, second = 1;
  std::thread client([&] {
    const int service = server.Connect();
    int handle = 0;
    if (service != 0 && VelkOpen(service, &handle, "k.dat", 0, nullptr, nullptr, 0) >= 0) first = Write(handle, 1);
    stage = 1;
    for (int i = 0; i < 1000 && stage.load() != 2; ++i) std::this_thread::sleep_for(10ms);
    second = Write(handle, 2);
    if (service != 0) VelkDestroyService(service);
  });
  int status = 0;
  bool waiting = false;
  std::chrono::steady_clock::duration took{};
  {
    // A local process holds the header lock; the session's next write
    // waits for it inside the engine and cannot finish.
    for (int i = 0; i < 1000 && stage.load() != 1; ++i) std::this_thread::sleep_for(10ms);
    HeldHeaderLock lock(root.File("k.dat"));
    stage = 2;
    waiting = lock.held() && lock.AwaitWaiter(10s);
    if (waiting) {
      const auto signalled = std::chrono::steady_clock::now();
      status = server.Stop(SIGTERM, 15s);
      took = std::chrono::steady_clock::now() - signalled;
    }
    lock.Release();
    client.join();
  }
  ASSERT_EQ(first, 1);
  ASSERT_TRUE(waiting) << "the write never waited for the header lock; it gave " << second;
  EXPECT_EQ(status, 1);
  EXPECT_GE(took, 900ms) << "the server did not wait for the drain timeout";
  EXPECT_TRUE(second == -87 || second == -197) << second;
  // The kernel freed the server's locks; the acknowledged write is there.
  int local = 0, handle = 0;
  ASSERT_EQ(VelkCreateService(&local, nullptr, 0, 0, nullptr, nullptr, nullptr), 1);
  ASSERT_GE(VelkOpen(local, &handle, root.File("k.dat").c_str(), 0, nullptr, nullptr, kExclusive), 0);
  EXPECT_EQ(ReadAndLock(handle, 1), 1);
  EXPECT_EQ(VelkDestroyService(local), 1);
  EXPECT_TRUE(keyed::VerifyKeyedFile(root.File("k.dat")).ok);
}

// ---- locks between local processes and remote sessions --------------------

class LocksBothWays : public ::testing::TestWithParam<Transport> {};

TEST_P(LocksBothWays, LocalProcessesAndRemoteSessionsKeepEachOtherOut) {
  TempDir root, scratch;
  Signal toChild, toParent;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The local user: a process of its own with its own library.
    int ok = VelkLibInit(1) == 1 && Create(root.File("k.dat")) == 1;
    int service = 0, handle = 0;
    ok = ok && VelkCreateService(&service, nullptr, 0, 0, nullptr, nullptr, nullptr) == 1;
    ok = ok && VelkOpen(service, &handle, root.File("k.dat").c_str(), 0, nullptr, nullptr, 0) >= 0;
    ok = ok && Write(handle, 1) == 1 && Write(handle, 2) == 1;
    ok = ok && ReadAndLock(handle, 1) == 1;
    toParent.Send(ok ? 'y' : 'n');
    if (toChild.Wait() != 'b') ::_exit(1);
    ok = ReadAndLock(handle, 2) == -1;  // the remote session holds it
    ok = ok && VelkFileLock(handle) == -1;   // the server has the file open
    ok = ok && VelkClose(handle) == 1;
    toParent.Send(ok ? 'y' : 'n');
    if (toChild.Wait() != 'c') ::_exit(1);
    ok = VelkOpen(service, &handle, root.File("k.dat").c_str(), 0, nullptr, nullptr, 0) == -1;
    toParent.Send(ok ? 'y' : 'n');
    ::_exit(0);
  }
  ASSERT_EQ(toParent.Wait(), 'y');
  ASSERT_EQ(VelkLibInit(1), 1);
  ServerProcess server(root.path(), scratch.path(), GetParam());
  const int first = server.Connect(), second = server.Connect();
  ASSERT_NE(first, 0);
  ASSERT_NE(second, 0);
  int a = 0, b = 0;
  ASSERT_GE(VelkOpen(first, &a, "k.dat", 0, nullptr, nullptr, 0), 0);
  ASSERT_GE(VelkOpen(second, &b, "k.dat", 0, nullptr, nullptr, 0), 0);
  EXPECT_EQ(ReadAndLock(a, 1), -1);  // held by the local process
  EXPECT_EQ(ReadAndLock(a, 2), 1);
  EXPECT_EQ(ReadAndLock(b, 2), -1);  // held by the other session
  EXPECT_EQ(VelkFileLock(a), -1);    // the local process and session b have it open
  toChild.Send('b');
  EXPECT_EQ(toParent.Wait(), 'y');
  EXPECT_EQ(VelkClose(b), 1);
  EXPECT_EQ(VelkFileLock(a), 1);  // now the only user anywhere
  toChild.Send('c');
  EXPECT_EQ(toParent.Wait(), 'y');  // the local open was refused
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(VelkDestroyService(first), 1);
  EXPECT_EQ(VelkDestroyService(second), 1);
  EXPECT_EQ(server.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, LocksBothWays, ::testing::Values(Transport::kPlain, Transport::kTls),
                         [](const auto& info) { return info.param == Transport::kTls ? "Tls" : "Plain"; });

// ---- a client killed while it holds locks ---------------------------------

TEST(ClientKilled, ItsLocksAreFreeWithinTheLease) {
  TempDir root, scratch;
  Signal toParent;
  ASSERT_EQ(VelkLibInit(1), 1);
  ASSERT_EQ(Create(root.File("k.dat")), 1);
  ServerProcess server(root.path(), scratch.path(), Transport::kPlain,
                       {"--session-lease", "2", "--keepalive-interval", "1"});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A forked child may not use the parent's library state; it only talks
    // to the server, through a service it makes itself.
    int service = server.Connect(), handle = 0;
    bool ok = service != 0 && VelkOpen(service, &handle, "k.dat", 0, nullptr, nullptr, 0) >= 0;
    ok = ok && Write(handle, 1) == 1 && ReadAndLock(handle, 1) == 1 && VelkFileLock(handle) == 1;
    toParent.Send(ok ? 'y' : 'n');
    for (;;) ::pause();
  }
  ASSERT_EQ(toParent.Wait(), 'y');
  int local = 0, handle = 0;
  ASSERT_EQ(VelkCreateService(&local, nullptr, 0, 0, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(VelkOpen(local, &handle, root.File("k.dat").c_str(), 0, nullptr, nullptr, 0), -1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  const auto killed = std::chrono::steady_clock::now();
  int rc = -1;
  while (rc < 0 && std::chrono::steady_clock::now() - killed < 10s) {
    rc = VelkOpen(local, &handle, root.File("k.dat").c_str(), 0, nullptr, nullptr, 0);
    if (rc < 0) std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(rc, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 2s + 1500ms);  // the lease, and a little
  EXPECT_EQ(ReadAndLock(handle, 1), 1);
  EXPECT_EQ(VelkDestroyService(local), 1);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace velk::testing
