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

constexpr int kWorkloads = 6;
extern const char* const kWorkloadNames[kWorkloads];

struct RunSettings {
  uint64_t n = 1000000;
  uint64_t seed = 20240901;
  int processes = 4;
  uint64_t multiOps = 0;   // operations of the multi-process run, all processes together
  unsigned timeout = 0;    // seconds a child may take; 0 = no limit
};

struct Measure {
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
  std::string crash;        // set when the child did not end normally
};

struct MultiResult {
  Measure mix;              // total operations over the span of all processes
  long peakRssKb = 0;       // the largest of the processes
};

// Runs W1..W6 and the final check against a fresh engine in `directory`.
SingleResult RunSingle(const EngineMaker& make, const RunSettings& settings, const std::string& directory);
// Loads a file in `directory`, then lets settings.processes processes work
// on it at once.
MultiResult RunMulti(const EngineMaker& make, const RunSettings& settings, const std::string& directory);
// Peak resident size of a child that only builds the workload.
long HarnessPeakRssKb(const RunSettings& settings);

}  // namespace velk::bench

#endif  // VELK_BENCH_RUN_H
