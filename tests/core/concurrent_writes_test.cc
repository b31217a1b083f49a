// Writers that share one file: four processes inserting disjoint key ranges
// into one shared file at once, each keeping it open until it sees the
// others' records; four threads of one process in multithreaded mode, each
// with its own service and handle; and a writer killed with SIGKILL, after
// which the file opens with every acknowledged record. Nothing may be lost,
// nobody may hang (an alarm ends a child that waits too long), and the
// verifier passes on the file afterwards. The threads also run as four
// sessions of one velk-server over TCP and TLS.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "verify/file_verifier.h"
#include "tests/core/keyed_call_support.h"
#include "velk.h"

namespace velk::testing {
namespace {

constexpr int kRecordLength = 40;
constexpr int kMapBased = 0x02;
constexpr int kWriters = 4;
constexpr int kPerWriter = 150;
constexpr int kReadMode = 1;   // reads that neither test nor take record locks
constexpr unsigned kChildAlarm = 60;

std::string Id(int writer, int i) {
  char b[16];
  std::snprintf(b, sizeof b, "%d%05d", writer % 10, i % 100000);
  return b;
}

// id (key 0), then the writer's tag (key 1: several records per value).
std::string Rec(int writer, int i) {
  return Id(writer, i) + "w" + std::to_string(writer) + "-" + std::to_string(i % 7) + "  data";
}

bool HasRecord(int handle, const std::string& id, std::string* data = nullptr) {
  DataRef r{0, nullptr};
  DataRef k{int32_t(id.size()), const_cast<char*>(id.data())};
  if (VelkKeyRead(handle, &r, &k, 0, kReadMode) != 1) return false;
  if (data != nullptr) {
    data->assign(static_cast<const char*>(r.data), size_t(r.length));
    while (!data->empty() && data->back() == '\0') data->pop_back();
  }
  return true;
}

int WriteRecord(int handle, const std::string& data) {
  DataRef r{int32_t(data.size()), const_cast<char*>(data.data())};
  return VelkWrite(handle, &r, 0);
}

int RemoveRecord(int handle, const std::string& id) {
  DataRef k{int32_t(id.size()), const_cast<char*>(id.data())};
  return VelkKeyRemove(handle, &k);
}

// Writer w's share of the work: inserts its range, reads back as it goes
// and removes every fifth record. Returns 0, or a code naming the step that
// failed.
int WriterWork(int handle, int w) {
  for (int i = 0; i < kPerWriter; ++i) {
    if (WriteRecord(handle, Rec(w, i)) != 1) return 10;
    // An earlier record that stays (those with i % 5 == 2 go).
    const int earlier = i / 2 % 5 == 2 ? i / 2 - 1 : i / 2;
    std::string data;
    if (!HasRecord(handle, Id(w, earlier), &data) || data != Rec(w, earlier)) return 11;
    if (i % 5 == 4 && RemoveRecord(handle, Id(w, i - 2)) != 1) return 12;
  }
  return 0;
}

bool Kept(int i) { return !(i % 5 == 2 && i + 2 < kPerWriter); }

// Whether every kept record of writer w is there.
bool SeesWriter(int handle, int w) {
  for (int i = 0; i < kPerWriter; ++i) {
    if (HasRecord(handle, Id(w, i)) != Kept(i)) return false;
  }
  return true;
}

pid_t Fork(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(kChildAlarm);
    _exit(body());
  }
  return pid;
}

int ExitCode(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ConcurrentWrites : public KeyedCallTest {
 protected:
  std::string Make(const std::string& name, int options) {
    const std::string path = Path(name);
    EXPECT_EQ(VelkFileCreate(service_, path.c_str(), 1, kRecordLength, 0, 0, "[0:1:6],[0:7:4]", unsigned(options),
                             1, 0),
              1);
    return path;
  }
  ::testing::AssertionResult Verified(const std::string& path) {
    const velk::keyed::VerifyReport report = velk::keyed::VerifyKeyedFile(Real(path));
    if (report.ok) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    for (const std::string& p : report.problems) failure << "\n  " << p;
    return failure;
  }
  // A service of the test's kind for one writer thread (a session of its
  // own when remote), or 0.
  int NewService() const {
    int service = 0;
    if (!Remote()) return VelkCreateService(&service, nullptr, 0, 0, nullptr, nullptr, nullptr) == 1 ? service : 0;
#ifdef VELK_SERVER_PATH
    service = fixture_->Connect();
#endif
    return service;
  }
  void FourThreadsWrite();
  void ExpectAllWriters(const std::string& path) {
    const int h = Open(path);
    ASSERT_GT(h, 0);
    for (int w = 0; w < kWriters; ++w) EXPECT_TRUE(SeesWriter(h, w)) << "writer " << w;
    Close(h);
    EXPECT_TRUE(Verified(path));
  }
};

TEST_P(ConcurrentWrites, FourProcessesWriteOneSharedFile) {
  for (int options : {0, kMapBased}) {
    SCOPED_TRACE(options);
    // The file is not open here while the children work: each opens it on
    // its own.
    const std::string path = Make("shared" + std::to_string(options), options);
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
      children.push_back(Fork([&, w] {
        int handle = 0;
        if (VelkOpen(service_, &handle, path.c_str(), 0, nullptr, nullptr, 0) < 0) return 1;
        if (int r = WriterWork(handle, w); r != 0) return r;
        // Kept open until every other writer's records are there.
        for (int other = 0; other < kWriters; ++other) {
          while (!SeesWriter(handle, other)) usleep(2000);
        }
        return VelkClose(handle) == 1 ? 0 : 2;
      }));
    }
    for (pid_t child : children) EXPECT_EQ(ExitCode(child), 0);
    ExpectAllWriters(path);
  }
}

TEST_P(ConcurrentWrites, FourThreadsWithTheirOwnServicesWriteOneFile) {
  if (Mode() == 0) GTEST_SKIP() << "a service per thread needs multithreaded mode";
  ASSERT_NO_FATAL_FAILURE(FourThreadsWrite());
}

void ConcurrentWrites::FourThreadsWrite() {
  for (int options : {0, kMapBased}) {
    SCOPED_TRACE(options);
    const std::string path = Make("threads" + std::to_string(options), options);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        int handle = 0;
        const int service = NewService();
        if (service == 0) {
          ++failures;
          return;
        }
        if (VelkOpen(service, &handle, path.c_str(), 0, nullptr, nullptr, 0) < 0) {
          ++failures;
        } else {
          if (WriterWork(handle, w) != 0) ++failures;
          // Bounded: a writer that never shows up fails the test.
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kChildAlarm);
          for (int other = 0; other < kWriters; ++other) {
            while (!SeesWriter(handle, other)) {
              if (std::chrono::steady_clock::now() > deadline) {
                ++failures;
                break;
              }
              std::this_thread::yield();
            }
          }
          if (VelkClose(handle) != 1) ++failures;
        }
        if (VelkDestroyService(service) != 1) ++failures;
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    ExpectAllWriters(path);
  }
}

TEST_P(ConcurrentWrites, AKilledWriterLeavesEveryAcknowledgedRecord) {
  for (int options : {0, kMapBased}) {
    SCOPED_TRACE(options);
    const std::string path = Make("killed" + std::to_string(options), options);
    int acks[2], go[2];
    ASSERT_EQ(pipe(acks), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = Fork([&] {
      ::close(acks[0]);
      ::close(go[1]);
      int handle = 0;
      if (VelkOpen(service_, &handle, path.c_str(), 0, nullptr, nullptr, 0) < 0) return 1;
      for (int i = 0;; ++i) {
        if (WriteRecord(handle, Rec(0, i)) != 1) return 2;
        if (::write(acks[1], &i, sizeof i) != ssize_t(sizeof i)) return 3;
        char c;
        if (::read(go[0], &c, 1) != 1) return 4;
      }
    });
    ::close(acks[1]);
    ::close(go[0]);
    // The child is killed while it waits for the go of its next write, with
    // the file still open.
    constexpr int kAcknowledged = 137;
    int received = 0;
    for (int i = 0; i < kAcknowledged; ++i) {
      int ack = -1;
      ASSERT_EQ(::read(acks[0], &ack, sizeof ack), ssize_t(sizeof ack));
      ASSERT_EQ(ack, i);
      ++received;
      if (i + 1 < kAcknowledged) {
        ASSERT_EQ(::write(go[1], "g", 1), 1);
      }
    }
    ASSERT_EQ(kill(child, SIGKILL), 0);
    EXPECT_EQ(ExitCode(child), 1000 + SIGKILL);
    ::close(acks[0]);
    ::close(go[1]);

    const int h = Open(path);
    ASSERT_GT(h, 0);
    for (int i = 0; i < received; ++i) EXPECT_TRUE(HasRecord(h, Id(0, i))) << i;
    EXPECT_FALSE(HasRecord(h, Id(0, received)));
    Close(h);
    EXPECT_TRUE(Verified(path));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ConcurrentWrites, ::testing::Values(0, 1), ModeName);

#ifdef VELK_SERVER_PATH
// Writer processes share no server session, so only the threads run
// remotely: four sessions of one server, each with its own handle.
class RemoteConcurrentWrites : public ConcurrentWrites {};

TEST_P(RemoteConcurrentWrites, FourSessionsWriteOneFile) { ASSERT_NO_FATAL_FAILURE(FourThreadsWrite()); }

INSTANTIATE_TEST_SUITE_P(Kinds, RemoteConcurrentWrites,
                         ::testing::Values(1 | int(ServiceKind::kTcp) << 8, 1 | int(ServiceKind::kTls) << 8),
                         ModeName);
#endif

}  // namespace
}  // namespace velk::testing
