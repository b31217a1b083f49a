/*
 * Runs every measurement in a forked child that reports over a pipe in short text lines, so a
 * crash, a timeout or the memory of one engine stays out of the parent, which parses the lines
 * into results. RunSingle puts one child through the selected workloads in index order; the order
 * matters, because the reads expect version 0 of each record and the final check depends on the
 * updates and removals before it. RunMulti loads a file in one child, then holds several workers
 * at a pipe and releases them together. RunLockFloor and HarnessPeakRssKb measure baselines that
 * involve no engine.
 */
#include "run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "workload.h"

namespace velk::bench {

// The two tables run in parallel: position 2 is "W2m miss50" here and "W2m" below. A new workload
// needs an entry at the same place in both; one left out at the end would be a null pointer.
const char* const kWorkloadNames[kWorkloads] = {"W1 load", "W2 read",  "W2m miss50", "W3 scan",
                                                "W3L locked", "W4 alt", "W5 update", "W6 remove"};
const char* const kWorkloadTags[kWorkloads] = {"W1", "W2", "W2m", "W3", "W3L", "W4", "W5", "W6"};

Resident ReadResident() {
  Resident r;
  std::ifstream in("/proc/self/status");
  std::string name;
  long kb = 0;
  while (in >> name) {
    if (name == "RssAnon:" && in >> kb) r.anonKb = kb;
    else if (name == "RssFile:" && in >> kb) r.fileKb = kb;
    else if (name == "RssShmem:" && in >> kb) r.shmemKb = kb;
    in.ignore(1 << 10, '\n');
  }
  return r;
}

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// CLOCK_MONOTONIC is one clock for all processes of the machine, so RunMulti can compare the times
// taken by different workers.
int64_t MonotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string KeyText(uint64_t i) {
  char key[kKeyLength];
  Workload::MakeKey(i, key);
  return std::string(key, kKeyLength);
}

// --- the line protocol between a child and the parent ---------------------
//   W <index> <ok> <ops> <seconds> <error>   one workload (index kWorkloads = check)
//   X <index>                                a workload not run: not selected or not applicable
//   S <bytes>                                file size after W1
//   H <heap KiB> <file KiB>                  the largest heap sampled, and the file pages then
//   M <ok> <ops> <start ns> <end ns> <error> one process of a multi run

void WriteAll(int fd, const std::string& text) {
  // A pipe may take fewer bytes than offered, so the loop goes on from where the last write
  // stopped. An error ends it quietly, and the parent then finds the report short or missing.
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// A report must fit on one line and its error field must not be empty, so newlines become spaces
// and an empty text becomes "-"; RestOf turns the dash back into an empty string.
std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text.empty() ? "-" : text;
}

void Report(int fd, int index, const Measure& m) {
  char head[128];
  std::snprintf(head, sizeof head, "W %d %d %llu %.9f ", index, m.ok ? 1 : 0,
                static_cast<unsigned long long>(m.ops), m.seconds);
  WriteAll(fd, head + OneLine(m.error) + "\n");
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// Takes what follows the numbers and drops the one space before it: once "W 0 1 100 0.500000000 -"
// has been read up to the seconds, " -" is left, which becomes "-" and then the empty string.
std::string RestOf(std::istringstream& line) {
  std::string rest;
  std::getline(line, rest);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  return rest == "-" ? std::string() : rest;
}

struct Child {
  pid_t pid = -1;
  int readFd = -1;
};

// Starts `body` in a child process whose report goes to a pipe. The child
// leaves through _exit so that nothing of the parent's is flushed twice.
template <typename Body>
Child Spawn(const RunSettings& settings, Body body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  // Buffered output is written out before the fork, so the child starts with empty stdio buffers
  // and not with a copy of the parent's pending text.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return {};
  }
  if (pid == 0) {
    close(fds[0]);
    // By default SIGALRM ends the process, so a timeout reaches the parent as a child killed by a
    // signal.
    if (settings.timeout != 0) alarm(settings.timeout);
    body(fds[1]);
    close(fds[1]);
    _exit(0);
  }
  // The parent must drop its copy of the write end, or ReadAll would never see end of file.
  close(fds[1]);
  return {pid, fds[0]};
}

// Collects a child's report and its resource use; `crash` tells how it ended
// when that was not a normal exit.
std::string Finish(const Child& child, long* peakRssKb, std::string* crash) {
  // The pipe is drained before the wait: a child with a long report could block on a full pipe and
  // never exit if the parent waited first. wait4 gives the resource use of this one child, with
  // ru_maxrss in KiB on Linux.
  std::string text = ReadAll(child.readFd);
  close(child.readFd);
  int status = 0;
  rusage usage;
  std::memset(&usage, 0, sizeof usage);
  while (wait4(child.pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  *peakRssKb = usage.ru_maxrss;
  if (WIFSIGNALED(status)) {
    *crash = "child killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *crash = "child exited with status " + std::to_string(WEXITSTATUS(status));
  }
  return text;
}

// --- the single-process workloads ------------------------------------------

// The workloads below stay out of line, so that a profiler can tell them apart
// (valgrind --toggle-collect='*ReadKeys*').
class Timer {
 public:
  // Starting the timer already marks the measure as run. Done and Fail return true and false so
  // that a workload can end in a single return; Fail records the time up to the failure but leaves
  // ok and ops as they were.
  explicit Timer(Measure* m) : m_(m), start_(Clock::now()) { m_->ran = true; }
  bool Done(uint64_t ops) {
    m_->seconds = Seconds(start_, Clock::now());
    m_->ops = ops;
    m_->ok = true;
    return true;
  }
  bool Fail(std::string error) {
    m_->seconds = Seconds(start_, Clock::now());
    m_->error = std::move(error);
    return false;
  }

 private:
  Measure* m_;
  Clock::time_point start_;
};

[[gnu::noinline]] bool Load(Engine& e, const Workload& w, Measure* m) {
  Timer timer(m);
  char key[kKeyLength], data[kDataLength];
  for (uint64_t t = 0; t < w.n(); ++t) {
    const uint64_t i = w.loadOrder()(t);
    Workload::MakeKey(i, key);
    w.MakeData(i, 0, data);
    if (!e.Insert({key, kKeyLength}, {data, kDataLength}))
      return timer.Fail("insert of key " + KeyText(i) + ": " + e.error());
  }
  return timer.Done(w.n());
}

// W2 reads every record once in a random order, data checked. W2m, with
// `halfMissing`, turns half of those probes into keys that no record has: a
// miss must be reported as not found exactly, and an error or a record for a
// missing key fails the workload.
[[gnu::noinline]] bool ReadKeys(Engine& e, const Workload& w, bool halfMissing, Measure* m) {
  Timer timer(m);
  char key[kKeyLength];
  for (uint64_t t = 0; t < w.n(); ++t) {
    const uint64_t i = w.readOrder()(t);
    const bool miss = halfMissing && w.MissProbe(t);
    if (miss) Workload::MakeMissingKey(i, key);
    else Workload::MakeKey(i, key);
    std::string_view data;
    const Found found = e.Get({key, kKeyLength}, &data);
    if (found == Found::kError) return timer.Fail("read of key " + std::string(key, kKeyLength) + ": " + e.error());
    if (miss) {
      if (found != Found::kNo) return timer.Fail("absent key " + std::string(key, kKeyLength) + " was found");
      continue;
    }
    if (found == Found::kNo) return timer.Fail("key " + KeyText(i) + " not found");
    int version = -1;
    // The reads accept version 0 alone, so this workload has to run before UpdateHalf.
    if (!w.CheckData(i, data, &version) || version != 0) return timer.Fail("wrong data for key " + KeyText(i));
  }
  return timer.Done(w.n());
}

// Checks that a scan returns every record once, in ascending key order, with
// the data of version 0, or of the version W5 left when `updated` is set, and
// none of the records W6 removed when `removed` is set.
class ScanChecker final : public RecordVisitor {
 public:
  ScanChecker(const Workload& w, bool updated, bool removed) : w_(w), updated_(updated), removed_(removed) {}
  bool Visit(std::string_view data) override {
    // The length is checked before the key copy is cut out. A record of the wrong size becomes -1,
    // which fails the next test before i is used as an unsigned index.
    const int64_t i = data.size() == kDataLength ? Workload::ParseKey(data.substr(kKeyCopyOffset, kKeyLength)) : -1;
    int version = -1;
    if (i < 0 || static_cast<uint64_t>(i) >= w_.n() || !w_.CheckData(static_cast<uint64_t>(i), data, &version)) {
      error = "scan returned a damaged record after " + std::to_string(count) + " records";
      return false;
    }
    // last starts at -1, so record 0 passes as the first. Equality is refused too, which catches a
    // record returned twice; a gap passes here and is found when the caller compares count.
    if (i <= last) {
      error = "scan out of order: key " + KeyText(static_cast<uint64_t>(i)) + " after " +
              KeyText(static_cast<uint64_t>(last));
      return false;
    }
    const auto record = static_cast<uint64_t>(i);
    const int expected = updated_ && w_.Updated(record) ? 1 : 0;
    if (removed_ && w_.Removed(record)) {
      error = "scan returned removed key " + KeyText(record);
      return false;
    }
    if (version != expected) {
      error = "scan returned an old version of key " + KeyText(record);
      return false;
    }
    last = i;
    ++count;
    return true;
  }
  uint64_t count = 0;
  int64_t last = -1;
  std::string error;

 private:
  const Workload& w_;
  bool updated_, removed_;
};

[[gnu::noinline]] bool ScanAll(Engine& e, const Workload& w, bool locked, Measure* m) {
  Timer timer(m);
  ScanChecker checker(w, false, false);
  // A checker that stops the walk still lets the engine report success, so its error is looked at
  // separately, after the engine's own and before the count, which would be short for the same
  // reason.
  if (!(locked ? e.LockedScan(checker) : e.Scan(checker))) return timer.Fail("scan: " + e.error());
  if (!checker.error.empty()) return timer.Fail(checker.error);
  if (checker.count != w.n())
    return timer.Fail("scan returned " + std::to_string(checker.count) + " of " + std::to_string(w.n()) + " records");
  return timer.Done(checker.count);
}

class AltChecker final : public RecordVisitor {
 public:
  // `keys` is the caller's, reused from lookup to lookup so that the
  // harness allocates nothing inside the timed loop.
  AltChecker(const Workload& w, std::string_view alt, std::vector<uint64_t>& keys)
      : keys(keys), w_(w), alt_(alt) {
    keys.clear();
  }
  bool Visit(std::string_view data) override {
    const int64_t i = data.size() == kDataLength ? Workload::ParseKey(data.substr(kKeyCopyOffset, kKeyLength)) : -1;
    int version = -1;
    if (i < 0 || static_cast<uint64_t>(i) >= w_.n() || !w_.CheckData(static_cast<uint64_t>(i), data, &version) ||
        version != 0 || data.substr(0, kAltLength) != alt_) {
      error = "alternate lookup of " + std::string(alt_) + " returned a wrong record";
      return false;
    }
    keys.push_back(static_cast<uint64_t>(i));
    return true;
  }
  std::vector<uint64_t>& keys;
  std::string error;

 private:
  const Workload& w_;
  std::string_view alt_;
};

[[gnu::noinline]] bool LookupAlternates(Engine& e, Workload& w, Measure* m) {
  const uint64_t lookups = w.lookups();
  w.AltCount(0);  // builds the expected counts before the clock starts
  std::vector<uint64_t> keys;
  keys.reserve(1024);
  Timer timer(m);
  char alt[kAltLength];
  for (uint64_t t = 0; t < lookups; ++t) {
    const uint64_t value = w.AltOf(w.altOrder()(t));
    Workload::MakeAlt(value, alt);
    AltChecker checker(w, {alt, kAltLength}, keys);
    if (!e.AltLookup({alt, kAltLength}, checker))
      return timer.Fail("alternate lookup of " + std::string(alt, kAltLength) + ": " + e.error());
    if (!checker.error.empty()) return timer.Fail(checker.error);
    // The engine may return matches in any order, so they are sorted to bring repeats side by
    // side. Keys 7, 12, 7 for an expected count of 3 would pass a bare count; sorted to 7, 7, 12
    // they show the repeat. When the keys are distinct, each one checked and their number right,
    // none is missing.
    std::sort(checker.keys.begin(), checker.keys.end());
    const bool unique = std::adjacent_find(checker.keys.begin(), checker.keys.end()) == checker.keys.end();
    if (!unique || checker.keys.size() != w.AltCount(value))
      return timer.Fail("alternate lookup of " + std::string(alt, kAltLength) + " returned " +
                        std::to_string(checker.keys.size()) + " records, expected " +
                        std::to_string(w.AltCount(value)) + (unique ? "" : " (with repeats)"));
  }
  return timer.Done(lookups);
}

[[gnu::noinline]] bool UpdateHalf(Engine& e, const Workload& w, Measure* m) {
  Timer timer(m);
  char key[kKeyLength], data[kDataLength];
  for (uint64_t t = 0; t < w.updates(); ++t) {
    const uint64_t i = w.updateOrder()(t);
    Workload::MakeKey(i, key);
    w.MakeData(i, 1, data);
    if (!e.Update({key, kKeyLength}, {data, kDataLength}))
      return timer.Fail("update of key " + KeyText(i) + ": " + e.error());
  }
  return timer.Done(w.updates());
}

[[gnu::noinline]] bool RemoveHalf(Engine& e, const Workload& w, Measure* m) {
  Timer timer(m);
  char key[kKeyLength];
  for (uint64_t t = 0; t < w.removes(); ++t) {
    const uint64_t i = w.removeOrder()(t);
    Workload::MakeKey(i, key);
    if (!e.Remove({key, kKeyLength})) return timer.Fail("remove of key " + KeyText(i) + ": " + e.error());
  }
  return timer.Done(w.removes());
}

// Untimed: the file must now hold exactly the records not removed, each in
// the version W5 left, and a removed key must read as missing (as far as W5
// and W6 ran).
bool CheckFinalState(Engine& e, const Workload& w, bool updated, bool removed, Measure* m) {
  Timer timer(m);
  ScanChecker checker(w, updated, removed);
  if (!e.Scan(checker)) return timer.Fail("final scan: " + e.error());
  if (!checker.error.empty()) return timer.Fail("final " + checker.error);
  const uint64_t expected = w.n() - (removed ? w.removes() : 0);
  if (checker.count != expected)
    return timer.Fail("final scan returned " + std::to_string(checker.count) + " records, expected " +
                      std::to_string(expected));
  char key[kKeyLength];
  // The scan has already covered the whole file, so keyed reads stop after the first 10000 of the
  // read order: with 500 records all 500 are read, with a million 1% of them.
  const uint64_t samples = std::min<uint64_t>(w.n(), 10000);
  for (uint64_t t = 0; t < samples; ++t) {
    const uint64_t i = w.readOrder()(t);
    Workload::MakeKey(i, key);
    std::string_view data;
    const Found found = e.Get({key, kKeyLength}, &data);
    if (found == Found::kError) return timer.Fail("final read of key " + KeyText(i) + ": " + e.error());
    const bool gone = removed && w.Removed(i);
    // Fails in both directions: a removed record that was found (true == true) and a remaining one
    // that was not (false == false).
    if ((found == Found::kYes) == gone)
      return timer.Fail("final read of key " + KeyText(i) + (gone ? " found a removed record" : " found nothing"));
    int version = -1;
    if (found == Found::kYes && (!w.CheckData(i, data, &version) || version != (updated && w.Updated(i) ? 1 : 0)))
      return timer.Fail("final read of key " + KeyText(i) + " gave wrong data");
  }
  return timer.Done(checker.count + samples);
}

void SingleChild(const EngineMaker& make, const RunSettings& settings, const std::string& directory, int fd) {
  Workload w(settings.n, settings.seed);
  std::unique_ptr<Engine> e = make();
  if (!e->Open(directory, true)) {
    Measure m;
    m.ran = true;
    m.error = e->error();
    // An engine that cannot open gives every workload and the check the same error, so that each
    // row shows it. The loop includes kWorkloads, the index of the check.
    for (int index = 0; index <= kWorkloads; ++index) Report(fd, index, m);
    e->Close();
    return;
  }
  // Each workload runs even when an earlier one failed: every row then
  // carries its own first failure. The heap is sampled after each one,
  // outside the clock.
  Resident heap = ReadResident();
  auto sample = [&heap] {
    const Resident now = ReadResident();
    if (now.heapKb() > heap.heapKb()) heap = now;
  };
  // The load runs whatever the mask says, since everything else needs its records. A mask of 6,
  // binary 110, selects indexes 1 and 2 besides it.
  auto selected = [&](int index) { return index == kLoad || (settings.workloads & (1u << index)) != 0; };
  Measure m[kWorkloads + 1];
  for (int index = 0; index < kWorkloads; ++index) {
    if (!selected(index) || (index == kLockedScan && !e->CanLockFile())) {
      WriteAll(fd, "X " + std::to_string(index) + "\n");
      continue;
    }
    switch (index) {
      case kLoad: Load(*e, w, &m[index]); break;
      case kRead: ReadKeys(*e, w, false, &m[index]); break;
      case kReadMissing: ReadKeys(*e, w, true, &m[index]); break;
      case kScan: ScanAll(*e, w, false, &m[index]); break;
      case kLockedScan: ScanAll(*e, w, true, &m[index]); break;
      case kAltLookup: LookupAlternates(*e, w, &m[index]); break;
      case kUpdate: UpdateHalf(*e, w, &m[index]); break;
      case kRemove: RemoveHalf(*e, w, &m[index]); break;
      default: break;
    }
    // Each result goes out as soon as it is known, so the parent keeps the earlier rows if a later
    // workload brings the child down.
    Report(fd, index, m[index]);
    sample();
    // The size is taken right after the load, before updates and removals change the file, and
    // only when the flush succeeded; otherwise no S line is sent.
    if (index == kLoad && e->Flush()) WriteAll(fd, "S " + std::to_string(e->FileBytes(directory)) + "\n");
  }
  CheckFinalState(*e, w, selected(kUpdate), selected(kRemove), &m[kWorkloads]);
  Report(fd, kWorkloads, m[kWorkloads]);
  WriteAll(fd, "H " + std::to_string(heap.heapKb()) + " " + std::to_string(heap.fileKb) + "\n");
  e->Close();
}

void ParseMeasure(std::istringstream& line, Measure* m) {
  int ok = 0;
  unsigned long long ops = 0;
  line >> ok >> ops >> m->seconds;
  m->ran = true;
  m->ok = ok != 0;
  m->ops = ops;
  m->error = RestOf(line);
}

// Collects a child that reports one measure, as workload 0.
Measure FinishFirstMeasure(const Child& child, long* peakRssKb, std::string* crash) {
  // If the child died before sending its line, the measure comes back as constructed, and the
  // callers turn to the crash text for the reason.
  Measure m;
  std::istringstream lines(Finish(child, peakRssKb, crash));
  std::string text;
  while (std::getline(lines, text)) {
    std::istringstream line(text);
    char tag = 0;
    int index = -1;
    line >> tag >> index;
    if (tag == 'W' && index == 0) ParseMeasure(line, &m);
  }
  return m;
}

// --- the multi-process run ---------------------------------------------------

constexpr int kReadsPerUpdate = 3;  // three reads to one update

// Opens the existing file, signals that it is ready, waits for the start and then runs its share
// of reads and updates. done counts only completed operations, because a failure breaks out before
// the increment.
void WorkerChild(const EngineMaker& make, const RunSettings& settings, const std::string& directory, int worker,
                 uint64_t ops, int readyFd, int goFd, int fd) {
  const Workload w(settings.n, settings.seed);
  std::unique_ptr<Engine> e = make();
  const bool opened = e->Open(directory, false);
  std::string error = opened ? std::string() : e->error();
  // The byte is sent even when the open failed, so the parent's count of ready workers is complete
  // and it does not wait for this one.
  WriteAll(readyFd, "r");
  close(readyFd);
  char byte;
  // No byte ever comes: the read returns 0 when the parent closes its end, which wakes all workers
  // at once.
  while (read(goFd, &byte, 1) < 0 && errno == EINTR) {
  }
  close(goFd);
  const int64_t start = MonotonicNanos();
  uint64_t done = 0;
  char key[kKeyLength], data[kDataLength];
  for (; opened && done < ops; ++done) {
    // Each operation depends on the seed, the worker and its position alone, so a worker repeats
    // the same sequence in every run with the same settings. The worker number goes into the high
    // bits, apart from the counter in the low ones.
    const uint64_t r = Mix64(settings.seed ^ (static_cast<uint64_t>(worker + 1) << 48) ^ done);
    const uint64_t i = r % settings.n;
    Workload::MakeKey(i, key);
    // The remainder is 0 to 3 and only 0 means an update, so about one operation in four is one.
    if ((r >> 40) % (kReadsPerUpdate + 1) == 0) {
      // The version lies between 1 and kVersions - 1: a remainder of 0 gives 1, so an update never
      // writes version 0 back.
      w.MakeData(i, 1 + static_cast<int>((r >> 20) % (kVersions - 1)), data);
      if (!e->Update({key, kKeyLength}, {data, kDataLength})) {
        error = "update of key " + KeyText(i) + ": " + e->error();
        break;
      }
    } else {
      std::string_view found;
      const Found f = e->Get({key, kKeyLength}, &found);
      if (f != Found::kYes) {
        error = f == Found::kNo ? "key " + KeyText(i) + " not found" : "read of key " + KeyText(i) + ": " + e->error();
        break;
      }
      // Another process may have rewritten the record: any whole version is right.
      if (!w.CheckData(i, found, nullptr)) {
        error = "wrong data for key " + KeyText(i);
        break;
      }
    }
  }
  const int64_t end = MonotonicNanos();
  WriteAll(fd, "H " + std::to_string(ReadResident().heapKb()) + "\n");
  e->Close();
  WriteAll(fd, "M " + std::to_string(error.empty() ? 1 : 0) + " " + std::to_string(done) + " " +
                   std::to_string(start) + " " + std::to_string(end) + " " + OneLine(error) + "\n");
}

}  // namespace

SingleResult RunSingle(const EngineMaker& make, const RunSettings& settings, const std::string& directory) {
  SingleResult result;
  const Child child = Spawn(settings, [&](int fd) { SingleChild(make, settings, directory, fd); });
  if (child.pid < 0) {
    result.crash = std::string("cannot start a child: ") + std::strerror(errno);
    return result;
  }
  std::istringstream lines(Finish(child, &result.peakRssKb, &result.crash));
  std::string text;
  while (std::getline(lines, text)) {
    std::istringstream line(text);
    char tag = 0;
    line >> tag;
    if (tag == 'W') {
      int index = -1;
      line >> index;
      // Index kWorkloads lies one past the array and goes to check; any other index outside the
      // range is ignored.
      if (index >= 0 && index < kWorkloads) ParseMeasure(line, &result.workloads[index]);
      if (index == kWorkloads) ParseMeasure(line, &result.check);
    } else if (tag == 'X') {
      int index = -1;
      line >> index;
      if (index >= 0 && index < kWorkloads) result.workloads[index].skipped = true;
    } else if (tag == 'H') {
      line >> result.heapKb >> result.fileRssKb;
    } else if (tag == 'S') {
      unsigned long long bytes = 0;
      line >> bytes;
      result.fileBytes = bytes;
      result.haveSize = true;
    }
  }
  return result;
}

MultiResult RunMulti(const EngineMaker& make, const RunSettings& settings, const std::string& directory) {
  MultiResult result;
  result.mix.ran = true;
  // The file is loaded by a child of its own, untimed.
  {
    long rss = 0;
    std::string crash;
    const Child loader = Spawn(settings, [&](int fd) {
      const Workload w(settings.n, settings.seed);
      std::unique_ptr<Engine> e = make();
      Measure m;
      if (!e->Open(directory, true)) m.error = e->error();
      else Load(*e, w, &m);
      // The engine is closed before the report, so the loader is done with the file when the
      // workers open it.
      e->Close();
      Report(fd, 0, m);
    });
    if (loader.pid < 0) {
      result.mix.error = "cannot start a child";
      return result;
    }
    const Measure load = FinishFirstMeasure(loader, &rss, &crash);
    if (!load.ok) {
      result.mix.error = !crash.empty() ? crash : "load: " + load.error;
      return result;
    }
  }

  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) {
    result.mix.error = "cannot make pipes";
    return result;
  }
  const int processes = std::max(1, settings.processes);
  const uint64_t total = settings.multiOps != 0 ? settings.multiOps : settings.n;
  std::vector<Child> workers;
  for (int p = 0; p < processes; ++p) {
    // The remainder goes to the first workers, one each: 10 operations on 4 processes give 3, 3, 2
    // and 2.
    const uint64_t ops = total / processes + (static_cast<uint64_t>(p) < total % processes ? 1 : 0);
    const Child c = Spawn(settings, [&](int fd) {
      // The child must close its copies of the parent's ends. An open go[1] would keep the start
      // signal from ever arriving, in this worker and in the others.
      close(ready[0]);
      close(go[1]);
      WorkerChild(make, settings, directory, p, ops, ready[1], go[0], fd);
    });
    if (c.pid >= 0) workers.push_back(c);
  }
  // With its own write end gone the parent gets end of file once all workers have closed theirs,
  // so one that dies before sending its byte cannot hang the loop below.
  close(ready[1]);
  close(go[0]);
  // Every process has opened the file (or failed to) before any starts.
  char byte;
  for (size_t p = 0; p < workers.size();) {
    const ssize_t n = read(ready[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ++p;
  }
  close(ready[0]);
  close(go[1]);

  int64_t first = INT64_MAX, last = INT64_MIN;
  uint64_t ops = 0;
  std::string error = workers.size() == static_cast<size_t>(processes) ? "" : "cannot start every process";
  for (const Child& c : workers) {
    long rss = 0;
    std::string crash;
    std::istringstream lines(Finish(c, &rss, &crash));
    result.peakRssKb = std::max(result.peakRssKb, rss);
    bool reported = false;
    std::string text;
    while (std::getline(lines, text)) {
      std::istringstream line(text);
      char tag = 0;
      int ok = 0;
      unsigned long long count = 0;
      long long start = 0, end = 0;
      line >> tag;
      if (tag == 'H') {
        long heap = 0;
        line >> heap;
        result.heapKb = std::max(result.heapKb, heap);
        continue;
      }
      line >> ok >> count >> start >> end;
      if (tag != 'M') continue;
      reported = true;
      const std::string rest = RestOf(line);
      // The first failure is the one kept; the operations a failed worker completed still add to
      // the total.
      if (!ok && error.empty()) error = rest;
      ops += count;
      first = std::min<int64_t>(first, start);
      last = std::max<int64_t>(last, end);
    }
    if (!reported && error.empty()) error = crash.empty() ? "a process reported nothing" : crash;
  }
  result.mix.ops = ops;
  // The time runs from the earliest start to the latest end: workers active from 10 to 40 ms and
  // from 12 to 55 ms give 45 ms, or 0.045 seconds. Without any report first stays above last and
  // the time is 0.
  result.mix.seconds = last > first ? static_cast<double>(last - first) / 1e9 : 0;
  result.mix.ok = error.empty();
  result.mix.error = error;
  return result;
}

// Times settings.n rounds of taking and dropping a one-byte write lock, as a floor for what
// locking on each call costs. One round, two fcntl calls, counts as one operation.
Measure RunLockFloor(const RunSettings& settings, const std::string& directory) {
  Measure result;
  const Child child = Spawn(settings, [&](int fd) {
    Measure m;
    const std::string path = directory + "/lock-floor";
    const int file = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (file < 0) {
      m.ran = true;
      m.error = "open " + path + ": " + std::strerror(errno);
    } else {
      Timer timer(&m);
      struct flock lock;
      // Locks of an open file description require l_pid to be 0, which the clearing provides.
      // F_OFD_SETLK fails at once instead of waiting when a conflicting lock is held.
      std::memset(&lock, 0, sizeof lock);
      lock.l_whence = SEEK_SET;
      lock.l_start = 0;
      lock.l_len = 1;
      bool ok = true;
      for (uint64_t t = 0; ok && t < settings.n; ++t) {
        lock.l_type = F_WRLCK;
        ok = fcntl(file, F_OFD_SETLK, &lock) == 0;
        lock.l_type = F_UNLCK;
        ok = ok && fcntl(file, F_OFD_SETLK, &lock) == 0;
      }
      if (ok) timer.Done(settings.n);
      else timer.Fail(std::string("F_OFD_SETLK: ") + std::strerror(errno));
      close(file);
      unlink(path.c_str());
    }
    Report(fd, 0, m);
  });
  if (child.pid < 0) {
    result.ran = true;
    result.error = std::string("cannot start a child: ") + std::strerror(errno);
    return result;
  }
  long rss = 0;
  std::string crash;
  result = FinishFirstMeasure(child, &rss, &crash);
  if (!result.ran) {
    result.ran = true;
    result.error = crash.empty() ? "the child reported nothing" : crash;
  }
  return result;
}

// Measures what the harness needs without an engine: the same Workload, its expected counts and up
// to 1000 generated records. Returns the peak resident KiB and sets *heapKb; both are 0 when no
// child could be started.
long HarnessPeakRssKb(const RunSettings& settings, long* heapKb) {
  const Child child = Spawn(settings, [&](int fd) {
    Workload w(settings.n, settings.seed);
    w.AltCount(0);
    char data[kDataLength];
    for (uint64_t t = 0; t < std::min<uint64_t>(w.n(), 1000); ++t) w.MakeData(w.loadOrder()(t), 0, data);
    WriteAll(fd, "H " + std::to_string(ReadResident().heapKb()) + "\n");
  });
  *heapKb = 0;
  if (child.pid < 0) return 0;
  long rss = 0;
  std::string crash;
  std::istringstream lines(Finish(child, &rss, &crash));
  char tag = 0;
  if (lines >> tag && tag == 'H') lines >> *heapKb;
  return rss;
}

}  // namespace velk::bench
