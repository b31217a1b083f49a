// Running the workloads. Every engine configuration runs in child processes
// of its own, so that its peak resident size is its own and a crash or a
// library that cannot be initialised twice stays inside that child. A child
// reports its figures to the parent as lines on a pipe.
#ifndef VELK_BENCH_RUN_H
#define VELK_BENCH_RUN_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine.h"

namespace velk::bench {

using EngineMaker = std::function<std::unique_ptr<Engine>()>;

// The workloads in the order they run. W2m and W3L are variants of W2 and
// W3 that run on the same loaded file right after them.
enum WorkloadIndex : int {
  kLoad,         // W1
  kRead,         // W2
  kReadMissing,  // W2m: half the probes are keys no record has
  kScan,         // W3
  kLockedScan,   // W3L: W3 inside one whole-file lock (velk shared files only)
  kAltLookup,    // W4
  kUpdate,       // W5
  kRemove,       // W6
  kWorkloads
};
extern const char* const kWorkloadNames[kWorkloads];
// Short names accepted by --workloads ("W1", "W2m", ...).
extern const char* const kWorkloadTags[kWorkloads];
constexpr unsigned kAllWorkloads = (1u << kWorkloads) - 1;

struct RunSettings {
  uint64_t n = 1000000;
  uint64_t seed = 20240901;
  int processes = 4;
  uint64_t multiOps = 0;   // operations of the multi-process run, all processes together
  unsigned timeout = 0;    // seconds a child may take; 0 = no limit
  unsigned workloads = kAllWorkloads;  // bit per WorkloadIndex; W1 always runs
};

struct Measure {
  bool skipped = false;  // not selected, or not applicable to the engine
  bool ran = false;
  bool ok = false;
  uint64_t ops = 0;
  double seconds = 0;
  std::string error;
  double rate() const { return seconds > 0 ? static_cast<double>(ops) / seconds : 0; }
};

struct SingleResult {
  Measure workloads[kWorkloads];
  Measure check;            // untimed verification after W6
  bool haveSize = false;
  uint64_t fileBytes = 0;   // after W1
  long peakRssKb = 0;
  long heapKb = 0;          // the largest heap sampled after each workload
  long fileRssKb = 0;       // mapped file pages at that sample
  std::string crash;        // set when the child did not end normally
};

struct MultiResult {
  Measure mix;              // total operations over the span of all processes
  long peakRssKb = 0;       // the largest of the processes
  long heapKb = 0;          // the largest heap of the processes, sampled at their end
};

// Resident memory of a process in KiB, from /proc/self/status: anonymous
// pages (heap, stacks, private caches), pages of mapped files, and shared
// memory that is no file's (RssShmem).
struct Resident {
  long anonKb = 0;
  long fileKb = 0;
  long shmemKb = 0;
  // RSS less the pages of mapped files.
  long heapKb() const { return anonKb + shmemKb; }
};
Resident ReadResident();

// Runs W1..W6 and the final check against a fresh engine in `directory`.
SingleResult RunSingle(const EngineMaker& make, const RunSettings& settings, const std::string& directory);
// Loads a file in `directory`, then lets settings.processes processes work
// on it at once.
MultiResult RunMulti(const EngineMaker& make, const RunSettings& settings, const std::string& directory);
// A plain loop of settings.n lock + unlock pairs (F_OFD_SETLK, one byte of a
// file in `directory`): what two lock calls cost without any engine around
// them, the floor of a call on a shared file.
Measure RunLockFloor(const RunSettings& settings, const std::string& directory);
// Peak resident size of a child that only builds the workload; its heap at
// the end goes to *heapKb.
long HarnessPeakRssKb(const RunSettings& settings, long* heapKb);

}  // namespace velk::bench

#endif  // VELK_BENCH_RUN_H
