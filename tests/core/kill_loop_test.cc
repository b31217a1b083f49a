// Writers killed with SIGKILL at random moments, over and over, on one file
// per layout (fixed-record and map-based, with an alternate key) that lives
// through every kill. The writer writes, replaces and removes records and
// tells the parent through a pipe what it is about to do ("I") and that the
// call has returned ("D" done, "F" failed). Acknowledged means returned: a
// call reported done must be in the file, a call reported failed must have
// left nothing; the one call in flight when the kill came may have happened
// or not, but wholly. After every kill the parent reads every key of the key
// space, then runs the verifier on the file.
//
// A third run holds the file exclusively, where a kill may lose what the
// cache held but never leaves a damaged file. A fourth kills writers of an
// indexed file that rewrite records and grow the file.
//
// VELK_KILLS sets the number of kills per run (default 160, four runs: 640
// per CI run); scripts/stress.sh runs 10,000.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "verify/file_verifier.h"
#include "tests/core/keyed_call_support.h"
#include "velk.h"

namespace velk::testing {
namespace {

constexpr int kRecordLength = 40;
constexpr int kMapBased = 0x02;
constexpr int kKeySpace = 300;
constexpr int kReadMode = 1;  // reads that neither test nor take record locks

int Kills() {
  const char* text = std::getenv("VELK_KILLS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 160;
}

std::string Id(int i) {
  char b[8];
  std::snprintf(b, sizeof b, "%06d", i);
  return b;
}

// id (key 0), a tag (key 1), then filler that changes with each version.
std::string Record(int i, uint32_t version) {
  char b[48];
  std::snprintf(b, sizeof b, "%06d%04u v%u", i, version % 10000, version);
  return b;
}

void WriteAll(int fd, const std::string& line) {
  size_t at = 0;
  while (at < line.size()) {
    const ssize_t n = ::write(fd, line.data() + at, line.size() - at);
    if (n <= 0) _exit(3);
    at += size_t(n);
  }
}

// The writer: random writes, replaces and removes until it is killed.
[[noreturn]] void Writer(int service, const std::string& path, int out, uint32_t seed, int mode) {
  alarm(20);  // never outlives a parent that failed to kill it
  int h = 0;
  const int opened = VelkOpen(service, &h, path.c_str(), 0, nullptr, nullptr, mode);
  if (opened < 0) _exit(100 - opened);
  std::mt19937 rng(seed);
  for (uint32_t n = 0;; ++n) {
    const int i = int(rng() % kKeySpace);
    const std::string id = Id(i);
    const bool remove = rng() % 4 == 0;
    const std::string data = Record(i, seed ^ (n * 2654435761u));
    WriteAll(out, remove ? "I " + id + "\n" : "I " + id + " " + data + "\n");
    int result;
    if (remove) {
      DataRef k{6, const_cast<char*>(id.data())};
      result = VelkKeyRemove(h, &k);
    } else {
      DataRef r{int32_t(data.size()), const_cast<char*>(data.data())};
      result = VelkWrite(h, &r, 1);
    }
    WriteAll(out, result == 1 ? "D\n" : "F " + std::to_string(result) + "\n");
  }
}

// Indexed records span pages, so that a write is several pages of copying.
constexpr int kIndexedLength = 6000;
// The indexed file is cleared when it holds this many records.
constexpr int kIndexedCeiling = 600;

// Record `i` of version `version`: its number and version, then a byte of
// the version throughout.
std::string IndexedRecord(int i, uint32_t version) {
  std::string r(kIndexedLength, char('A' + version % 26));
  char b[24];
  const int n = std::snprintf(b, sizeof b, "%06d v%08x ", i, version);
  r.replace(0, size_t(n), b, size_t(n));
  return r;
}

// The indexed writer: rewrites records inside the file and writes records
// at and past its end (which grows it), until it is killed. Reports
// "I number version", then "D" or "F code".
[[noreturn]] void IndexedWriter(int service, const std::string& path, int out, uint32_t seed) {
  alarm(20);
  int h = 0;
  const int opened = VelkOpen(service, &h, path.c_str(), 0, nullptr, nullptr, 0);
  if (opened < 0) _exit(100 - opened);
  std::mt19937 rng(seed);
  int count = 0;
  if (VelkGetFileInfo(h, 2, &count) != 1) _exit(5);
  for (uint32_t n = 0;; ++n) {
    const int i = count > 0 && rng() % 2 ? int(rng() % uint32_t(count)) : count + int(rng() % 3);
    const uint32_t version = seed ^ (n * 2654435761u);
    WriteAll(out, "I " + std::to_string(i) + " " + std::to_string(version) + "\n");
    const std::string data = IndexedRecord(i, version);
    DataRef r{kIndexedLength, const_cast<char*>(data.data())};
    const int result = VelkIndexWrite(h, &r, uint64_t(i), 1);
    if (result == 1) count = std::max(count, i + 1);
    WriteAll(out, result == 1 ? "D\n" : "F " + std::to_string(result) + "\n");
  }
}

class KillLoop : public KeyedCallTest {
 protected:
  using Model = std::map<std::string, std::string>;

  // The record with key `id`, or nothing (-12); any other outcome fails.
  std::optional<std::string> Find(int h, const std::string& id) {
    DataRef r{0, nullptr};
    DataRef k{6, const_cast<char*>(id.data())};
    const int result = VelkKeyRead(h, &r, &k, 0, kReadMode);
    if (result == -12) return std::nullopt;
    EXPECT_EQ(result, 1) << "key " << id;
    if (result != 1) return std::nullopt;
    std::string data(static_cast<const char*>(r.data), size_t(r.length));
    while (!data.empty() && data.back() == '\0') data.pop_back();
    return data;
  }

  // Applies the writer's report to the model; the call in flight, if any,
  // is returned as (id, data or "" for a remove).
  std::optional<std::pair<std::string, std::string>> Apply(const std::string& report, Model& model) {
    std::optional<std::pair<std::string, std::string>> pending;
    size_t at = 0;
    while (at < report.size()) {
      const size_t end = report.find('\n', at);
      if (end == std::string::npos) break;  // a line cut by the kill: never acknowledged
      const std::string line = report.substr(at, end - at);
      at = end + 1;
      if (line[0] == 'I') {
        pending = std::make_pair(line.substr(2, 6), line.size() > 9 ? line.substr(9) : std::string());
      } else if (line[0] == 'D' && pending) {
        if (pending->second.empty()) {
          model.erase(pending->first);
        } else {
          model[pending->first] = pending->second;
        }
        pending.reset();
      } else if (line[0] == 'F' && pending) {
        // Only a remove of a missing record may fail.
        EXPECT_TRUE(pending->second.empty() && line == "F -12") << line;
        pending.reset();
      }
    }
    return pending;
  }

  ::testing::AssertionResult Verified(const std::string& path) {
    const velk::keyed::VerifyReport report = velk::keyed::VerifyKeyedFile(path);
    if (report.ok) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    for (const std::string& p : report.problems) failure << "\n  " << p;
    return failure;
  }

  // Starts `work` (which never returns; it reports on the pipe end it is
  // given) in a child, kills the child with SIGKILL after 0.5 to 15.5 ms and
  // returns everything it reported.
  template <typename Work>
  std::string KillDuringWork(std::mt19937& rng, Work work) {
    int pipeEnds[2];
    EXPECT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = fork();
    EXPECT_GE(child, 0);
    if (child == 0) {
      ::close(pipeEnds[0]);
      work(pipeEnds[1]);
      _exit(4);
    }
    ::close(pipeEnds[1]);
    // Read the reports while the writer works, then kill it.
    std::string report;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(500 + rng() % 15000);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{pipeEnds[0], POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      const ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      report.append(buffer, size_t(n));
    }
    EXPECT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended by itself: " << status;
    for (;;) {
      const ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      report.append(buffer, size_t(n));
    }
    ::close(pipeEnds[0]);
    return report;
  }

  // `exclusive`: the writer holds the file exclusively, so its changes stay
  // cached and a kill may lose acknowledged calls (blocks evicted in the
  // meantime reach the disk); the file must still verify clean, and every
  // key must read as some whole version or as missing.
  void Run(int options, bool exclusive = false) {
    const std::string path = Path(options ? "mapped" : "fixed");
    ASSERT_EQ(VelkFileCreate(service_, path.c_str(), 1, kRecordLength, 0, 0, "[0:1:6],[0:7:4]", unsigned(options),
                             1, 0),
              1);
    const uint32_t seed = uint32_t(std::random_device{}());
    SCOPED_TRACE(::testing::Message() << "options " << options << " seed " << seed);
    std::mt19937 rng(seed);
    Model model;
    const int kills = Kills();
    for (int kill = 0; kill < kills; ++kill) {
      const std::string report = KillDuringWork(rng, [&](int out) {
        Writer(service_, path, out, seed + uint32_t(kill), exclusive ? kOpenExclusive : 0);
      });
      ASSERT_FALSE(HasFailure()) << "kill " << kill;

      const auto pending = Apply(report, model);
      const int h = Open(path);
      ASSERT_GT(h, 0) << "kill " << kill;
      if (exclusive) {
        model.clear();
        for (int i = 0; i < kKeySpace; ++i) {
          const std::optional<std::string> found = Find(h, Id(i));
          if (!found) continue;
          EXPECT_EQ(found->substr(0, 6), Id(i)) << "kill " << kill;
          model[Id(i)] = *found;
        }
      } else if (pending) {
        // The call in flight happened wholly or not at all.
        const std::optional<std::string> found = Find(h, pending->first);
        const auto old = model.find(pending->first);
        const std::optional<std::string> previous =
            old != model.end() ? std::optional<std::string>(old->second) : std::nullopt;
        const std::optional<std::string> next =
            pending->second.empty() ? std::nullopt : std::optional<std::string>(pending->second);
        ASSERT_TRUE(found == previous || found == next) << "kill " << kill << " key " << pending->first;
        if (found) {
          model[pending->first] = *found;
        } else {
          model.erase(pending->first);
        }
      }
      int wrong = 0;
      for (int i = 0; i < kKeySpace && wrong < 5; ++i) {
        const auto expected = model.find(Id(i));
        const std::optional<std::string> found = Find(h, Id(i));
        const bool right = expected == model.end() ? !found : found == expected->second;
        if (!right) ++wrong;
        EXPECT_TRUE(right) << "kill " << kill << " key " << Id(i) << " reads "
                           << (found ? *found : std::string("nothing"));
      }
      Close(h);
      ASSERT_EQ(wrong, 0) << "kill " << kill;
      ASSERT_TRUE(Verified(path)) << "kill " << kill;
    }
  }
};

// An indexed file through every kill: each record below the record count
// reads whole, as acknowledged (zeros where only growth wrote it), the one
// in flight as before or after, and nothing reads at the count.
TEST_P(KillLoop, IndexedFileSurvivesEveryKill) {
  const std::string path = Path("indexed");
  ASSERT_EQ(VelkFileCreate(service_, path.c_str(), 2, kIndexedLength, 0, 0, nullptr, 0, 0, 0), 1);
  const uint32_t seed = uint32_t(std::random_device{}());
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::map<int, uint32_t> model;  // record number -> acknowledged version
  const std::string zeros(kIndexedLength, '\0');
  const int kills = Kills();
  for (int kill = 0; kill < kills; ++kill) {
    const std::string report =
        KillDuringWork(rng, [&](int out) { IndexedWriter(service_, path, out, seed + uint32_t(kill)); });
    ASSERT_FALSE(HasFailure()) << "kill " << kill;
    std::optional<std::pair<int, uint32_t>> pending;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line) && !lines.eof();) {
      if (line[0] == 'I') {
        int i = 0;
        uint32_t version = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "I %d %u", &i, &version), 2) << line;
        pending = std::make_pair(i, version);
      } else if (line == "D" && pending) {
        model[pending->first] = pending->second;
        pending.reset();
      } else {
        ADD_FAILURE() << "kill " << kill << ": " << line;
        pending.reset();
      }
    }

    const int h = Open(path);
    ASSERT_GT(h, 0) << "kill " << kill;
    int count = 0;
    ASSERT_EQ(VelkGetFileInfo(h, 2, &count), 1);
    auto expected = [&](int i) {
      const auto found = model.find(i);
      return found == model.end() ? zeros : IndexedRecord(i, found->second);
    };
    int wrong = 0;
    for (int i = 0; i < count && wrong < 5; ++i) {
      DataRef r{0, nullptr};
      const int result = VelkIndexRead(h, &r, uint64_t(i), kReadMode);
      const std::string found = result == 1 ? std::string(static_cast<const char*>(r.data), size_t(r.length)) : "";
      bool right = result == 1 && found == expected(i);
      if (pending && pending->first == i && result == 1 && found == IndexedRecord(i, pending->second)) {
        model[i] = pending->second;
        right = true;
      }
      if (!right) ++wrong;
      EXPECT_TRUE(right) << "kill " << kill << " record " << i << " of " << count << " reads " << result << " "
                         << found.substr(0, 18) << (found == zeros ? " (zeros)" : "") << " ... "
                         << (found.empty() ? "" : found.substr(found.size() - 1))
                         << (pending && pending->first == i ? " (in flight)" : "");
    }
    DataRef r{0, nullptr};
    EXPECT_EQ(VelkIndexRead(h, &r, uint64_t(count), kReadMode), -3) << "kill " << kill << " at the count " << count;
    Close(h);
    ASSERT_FALSE(HasFailure()) << "kill " << kill;
    if (count >= kIndexedCeiling) {
      const int cleared = Open(path, kOpenExclusive | kOpenClear);
      ASSERT_GT(cleared, 0);
      Close(cleared);
      model.clear();
    }
  }
}

TEST_P(KillLoop, FixedRecordFileSurvivesEveryKill) { Run(0); }
TEST_P(KillLoop, MapBasedFileSurvivesEveryKill) { Run(kMapBased); }
TEST_P(KillLoop, AFileHeldExclusivelyStaysSoundThroughEveryKill) {
  // A pool of three buffers makes evictions, and with them writes between
  // clean points, frequent.
  ASSERT_EQ(VelkSetLibOption(service_, 4, 0), 1);
  Run(kMapBased, true);
}

INSTANTIATE_TEST_SUITE_P(Modes, KillLoop, ::testing::Values(0), ModeName);

}  // namespace
}  // namespace velk::testing
