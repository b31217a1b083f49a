// velk_bench: runs one fixed workload against velk (through its public C
// interface) and against the peer engines found at build time, each engine
// configuration in child processes of its own, and prints ops/s per
// workload, the velk/peer ratios, file sizes and peak resident sizes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engines.h"
#include "run.h"
#include "workload.h"

namespace velk::bench {
namespace {

struct Options {
  RunSettings run;
  int runs = 1;
  std::string directory;
  bool keep = false;
  bool single = true;
  bool multi = true;
  std::vector<std::string> engines;  // name filters; empty = all
  int velkBuffers = -1;               // library option 4 for every velk configuration
};

enum class Class { kExclusive, kShared };

struct Config {
  std::string name;
  bool isVelk = false;
  Class cls = Class::kExclusive;
  EngineMaker make;
  std::string description;
};

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: velk_bench [options]\n"
               "  --n N            records (default 1000000)\n"
               "  --quick          the quick size, N = 100000\n"
               "  --runs R         interleaved runs, medians reported (default 1)\n"
               "  --engines LIST   comma-separated name filters, e.g. velk,bdb (default all)\n"
               "  --processes P    processes of the multi-process run (default 4)\n"
               "  --multi-ops M    operations of the multi-process run in total (default N)\n"
               "  --no-multi       skip the multi-process run\n"
               "  --multi-only     only the multi-process run\n"
               "  --dir DIR        where the files go (default a new directory under /tmp)\n"
               "  --keep           keep the files\n"
               "  --seed S         seed of the orders and of the alternate keys\n"
               "  --timeout SEC    stop a child that runs longer (default no limit)\n"
               "  --velk-buffers B library option 4 (0..20 block buffers per file) for velk\n");
}

bool ParseCount(const char* text, uint64_t* value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  *value = v;
  return true;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    auto next = [&](uint64_t* value) {
      if (a + 1 >= argc || !ParseCount(argv[a + 1], value)) {
        std::fprintf(stderr, "velk_bench: %s needs a number\n", arg.c_str());
        return false;
      }
      ++a;
      return true;
    };
    uint64_t v = 0;
    if (arg == "--n") {
      if (!next(&v) || v == 0 || v > 1000000000) return false;
      o->run.n = v;
    } else if (arg == "--quick") {
      o->run.n = 100000;
    } else if (arg == "--runs") {
      if (!next(&v) || v == 0 || v > 99) return false;
      o->runs = static_cast<int>(v);
    } else if (arg == "--processes") {
      if (!next(&v) || v == 0 || v > 64) return false;
      o->run.processes = static_cast<int>(v);
    } else if (arg == "--multi-ops") {
      if (!next(&v)) return false;
      o->run.multiOps = v;
    } else if (arg == "--seed") {
      if (!next(&v)) return false;
      o->run.seed = v;
    } else if (arg == "--timeout") {
      if (!next(&v) || v > 86400) return false;
      o->run.timeout = static_cast<unsigned>(v);
    } else if (arg == "--velk-buffers") {
      if (!next(&v) || v > 20) return false;
      o->velkBuffers = static_cast<int>(v);
    } else if (arg == "--no-multi") {
      o->multi = false;
    } else if (arg == "--multi-only") {
      o->single = false;
    } else if (arg == "--keep") {
      o->keep = true;
    } else if (arg == "--dir" && a + 1 < argc) {
      o->directory = argv[++a];
    } else if (arg == "--engines" && a + 1 < argc) {
      std::string list = argv[++a];
      size_t start = 0;
      while (start <= list.size()) {
        const size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start) o->engines.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      std::exit(0);
    } else {
      std::fprintf(stderr, "velk_bench: unknown option %s\n", arg.c_str());
      Usage(stderr);
      return false;
    }
  }
  return true;
}

bool Selected(const Options& o, const std::string& name) {
  if (o.engines.empty()) return true;
  for (const std::string& filter : o.engines)
    if (name.find(filter) != std::string::npos) return true;
  return false;
}

#if VELK_BENCH_HAVE_LMDB
// Room for N records with both keys several times over; the file is sparse.
uint64_t LmdbMapBytes(uint64_t n) { return std::max<uint64_t>(uint64_t{1} << 30, n * 2048); }
#endif

std::vector<Config> SingleConfigs(const Options& o) {
  std::vector<Config> list;
  for (bool exclusive : {true, false}) {
    for (bool mapBased : {false, true}) {
      const VelkSettings s{mapBased, exclusive, o.velkBuffers};
      list.push_back({std::string("velk ") + (mapBased ? "map" : "fixed") + (exclusive ? " excl" : " shared"), true,
                      exclusive ? Class::kExclusive : Class::kShared, [s] { return MakeVelkEngine(s); },
                      VelkDescription(s)});
    }
  }
#if VELK_BENCH_HAVE_SQLITE
  for (bool exclusive : {true, false}) {
    const SqliteSettings s{exclusive};
    list.push_back({std::string("sqlite ") + (exclusive ? "exclusive" : "normal"), false,
                    exclusive ? Class::kExclusive : Class::kShared, [s] { return MakeSqliteEngine(s); },
                    SqliteDescription(s)});
  }
#endif
#if VELK_BENCH_HAVE_LMDB
  {
    const LmdbSettings s{LmdbMapBytes(o.run.n)};
    list.push_back({"lmdb", false, Class::kShared, [s] { return MakeLmdbEngine(s); }, LmdbDescription(s)});
  }
#endif
#if VELK_BENCH_HAVE_BDB
  for (uint64_t cache : {uint64_t{0}, uint64_t{256} << 20}) {
    const BdbSettings s{cache, false};
    list.push_back({cache == 0 ? "bdb default cache" : "bdb 256MiB cache", false, Class::kExclusive,
                    [s] { return MakeBdbEngine(s); }, BdbDescription(s)});
  }
#endif
  std::vector<Config> chosen;
  for (Config& c : list)
    if (Selected(o, c.name)) chosen.push_back(std::move(c));
  return chosen;
}

std::vector<Config> MultiConfigs(const Options& o) {
  std::vector<Config> list;
  for (bool mapBased : {false, true}) {
    const VelkSettings s{mapBased, false, o.velkBuffers};
    list.push_back({std::string("velk ") + (mapBased ? "map" : "fixed") + " shared", true, Class::kShared,
                    [s] { return MakeVelkEngine(s); }, VelkDescription(s)});
  }
#if VELK_BENCH_HAVE_SQLITE
  {
    const SqliteSettings s{false};
    list.push_back({"sqlite normal", false, Class::kShared, [s] { return MakeSqliteEngine(s); },
                    SqliteDescription(s)});
  }
#endif
#if VELK_BENCH_HAVE_LMDB
  {
    const LmdbSettings s{LmdbMapBytes(o.run.n)};
    list.push_back({"lmdb", false, Class::kShared, [s] { return MakeLmdbEngine(s); }, LmdbDescription(s)});
  }
#endif
#if VELK_BENCH_HAVE_BDB
  {
    const BdbSettings s{0, true};
    list.push_back({"bdb cds default cache", false, Class::kShared, [s] { return MakeBdbEngine(s); },
                    BdbDescription(s)});
  }
#endif
  std::vector<Config> chosen;
  for (Config& c : list)
    if (Selected(o, c.name)) chosen.push_back(std::move(c));
  return chosen;
}

// --- machine ---------------------------------------------------------------

std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  }
  return "unknown CPU";
}

std::string MemoryText() {
  std::ifstream in("/proc/meminfo");
  std::string name;
  unsigned long long kb = 0;
  while (in >> name >> kb) {
    if (name == "MemTotal:") {
      char text[64];
      std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(kb) / (1024.0 * 1024.0));
      return text;
    }
    in.ignore(1 << 10, '\n');
  }
  return "unknown memory";
}

// --- numbers -----------------------------------------------------------------

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t m = values.size() / 2;
  return values.size() % 2 ? values[m] : (values[m - 1] + values[m]) / 2;
}

std::string Rate(double r) {
  char text[32];
  if (r >= 1e6) std::snprintf(text, sizeof text, "%.3gM", r / 1e6);
  else if (r >= 1e3) std::snprintf(text, sizeof text, "%.3gk", r / 1e3);
  else std::snprintf(text, sizeof text, "%.3g", r);
  return text;
}

std::string Ratio(double r) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", r);
  return text;
}

std::string Mib(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", bytes / (1024.0 * 1024.0));
  return text;
}

// One configuration's figures over all runs.
struct Summary {
  bool ok[kWorkloads] = {};
  double rate[kWorkloads] = {};
  std::string error[kWorkloads];
  bool checkOk = false;
  std::string checkError;
  bool haveSize = false;
  double fileBytes = 0;
  double peakRssKb = 0;
};

Summary Summarise(const std::vector<SingleResult>& runs) {
  Summary s;
  for (int w = 0; w < kWorkloads; ++w) {
    std::vector<double> rates;
    for (const SingleResult& r : runs) {
      const Measure& m = r.workloads[w];
      if (m.ok) {
        rates.push_back(m.rate());
      } else if (s.error[w].empty()) {
        s.error[w] = m.ran ? m.error : (r.crash.empty() ? "not run" : r.crash);
        if (s.error[w].empty()) s.error[w] = "failed";
      }
    }
    s.ok[w] = s.error[w].empty() && !rates.empty();
    s.rate[w] = Median(rates);
  }
  s.checkOk = true;
  for (const SingleResult& r : runs) {
    if (!r.check.ok && s.checkOk) {
      s.checkOk = false;
      s.checkError = r.check.ran ? r.check.error : (r.crash.empty() ? "not run" : r.crash);
    }
  }
  std::vector<double> sizes, rss;
  for (const SingleResult& r : runs) {
    if (r.haveSize) sizes.push_back(static_cast<double>(r.fileBytes));
    rss.push_back(static_cast<double>(r.peakRssKb));
  }
  s.haveSize = !sizes.empty() && s.ok[0];
  s.fileBytes = Median(sizes);
  s.peakRssKb = Median(rss);
  return s;
}

std::string FailureText(const Config& c, const std::string& error) {
  return std::string(c.isVelk ? "not available: " : "failed: ") + error;
}

std::string MakeDirectory(const std::string& base, const std::string& name, int run) {
  std::string slug;
  for (char ch : name) slug += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '-';
  const std::string path = base + "/" + slug + "-" + std::to_string(run + 1);
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  std::filesystem::create_directories(path, ec);
  return path;
}

void RemoveDirectory(const Options& o, const std::string& path) {
  if (o.keep) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

int Main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) return 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  bool madeBase = false;
  std::string base = o.directory;
  if (base.empty()) {
    char pattern[] = "/tmp/velk_bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      std::perror("velk_bench: mkdtemp");
      return 1;
    }
    base = pattern;
    madeBase = true;
  } else {
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
  }

  const std::vector<Config> singles = o.single ? SingleConfigs(o) : std::vector<Config>{};
  const std::vector<Config> multis = o.multi ? MultiConfigs(o) : std::vector<Config>{};
  const RunSettings& rs = o.run;
  const Workload w(rs.n, rs.seed);

  std::printf("velk_bench: N = %llu, %d run%s (medians), seed %llu, files under %s\n",
              static_cast<unsigned long long>(rs.n), o.runs, o.runs == 1 ? "" : "s interleaved",
              static_cast<unsigned long long>(rs.seed), base.c_str());
  std::printf("machine: %ld CPUs online, %s, %s memory\n\n", sysconf(_SC_NPROCESSORS_ONLN), CpuModel().c_str(),
              MemoryText().c_str());
  std::printf("Workload: records of a %d-byte ASCII primary key (zero-padded number) and %d bytes of data whose\n"
              "bytes 1..%d are an alternate key (%llu values, about %d records each); one operation per call.\n"
              "  W1 load    %llu inserts in random key order\n"
              "  W2 read    %llu random reads by primary key, data checked\n"
              "  W3 scan    the whole file in primary key order, order and data checked (ops = records)\n"
              "  W4 alt     %llu lookups by alternate key, each reading all its duplicates (ops = lookups)\n"
              "  W5 update  %llu random in-place updates (same keys, new data)\n"
              "  W6 remove  %llu random removes by primary key\n"
              "  then, untimed: a scan and %llu reads check what W5 and W6 left\n\n",
              kKeyLength, kDataLength, kAltLength, static_cast<unsigned long long>(w.altValues()), kRecordsPerAlt,
              static_cast<unsigned long long>(rs.n), static_cast<unsigned long long>(rs.n),
              static_cast<unsigned long long>(w.lookups()), static_cast<unsigned long long>(w.updates()),
              static_cast<unsigned long long>(w.removes()),
              static_cast<unsigned long long>(std::min<uint64_t>(rs.n, 10000)));
  std::printf("Settings:\n");
  std::vector<std::string> described;
  for (const std::vector<Config>* list : {&singles, &multis}) {
    for (const Config& c : *list) {
      if (std::find(described.begin(), described.end(), c.name) != described.end()) continue;
      described.push_back(c.name);
      std::printf("  %-22s %s\n", c.name.c_str(), c.description.c_str());
    }
  }
  std::printf("  Each configuration runs in a child process of its own (fork); peak RSS is that child's ru_maxrss.\n\n");

  // Interleaved runs: every configuration once per round.
  std::vector<std::vector<SingleResult>> singleRuns(singles.size());
  std::vector<std::vector<MultiResult>> multiRuns(multis.size());
  for (int run = 0; run < o.runs; ++run) {
    for (size_t c = 0; c < singles.size(); ++c) {
      std::fprintf(stderr, "run %d/%d: %s\n", run + 1, o.runs, singles[c].name.c_str());
      const std::string dir = MakeDirectory(base, singles[c].name, run);
      singleRuns[c].push_back(RunSingle(singles[c].make, rs, dir));
      RemoveDirectory(o, dir);
    }
    for (size_t c = 0; c < multis.size(); ++c) {
      std::fprintf(stderr, "run %d/%d: %s, %d processes\n", run + 1, o.runs, multis[c].name.c_str(), rs.processes);
      const std::string dir = MakeDirectory(base, "multi " + multis[c].name, run);
      multiRuns[c].push_back(RunMulti(multis[c].make, rs, dir));
      RemoveDirectory(o, dir);
    }
  }

  std::vector<std::string> notes;
  if (!singles.empty()) {
    std::vector<Summary> summaries;
    for (const auto& runs : singleRuns) summaries.push_back(Summarise(runs));
    std::printf("Single process, ops/s%s:\n", o.runs > 1 ? " (median)" : "");
    std::printf("%-22s", "configuration");
    for (const char* name : kWorkloadNames) std::printf(" %10s", name);
    std::printf(" %9s %9s\n", "file MiB", "RSS MiB");
    for (size_t c = 0; c < singles.size(); ++c) {
      const Summary& s = summaries[c];
      std::printf("%-22s", singles[c].name.c_str());
      for (int k = 0; k < kWorkloads; ++k) {
        std::printf(" %10s", s.ok[k] ? Rate(s.rate[k]).c_str() : "n/a");
        if (!s.ok[k]) notes.push_back(singles[c].name + " " + kWorkloadNames[k] + ": " + FailureText(singles[c], s.error[k]));
      }
      std::printf(" %9s %9s\n", s.haveSize ? Mib(s.fileBytes).c_str() : "n/a", Mib(s.peakRssKb * 1024).c_str());
      bool allOk = true;
      for (bool ok : s.ok) allOk = allOk && ok;
      if (allOk && !s.checkOk) notes.push_back(singles[c].name + " final check: " + FailureText(singles[c], s.checkError));
    }
    std::printf("%-22s %s MiB peak RSS (the harness without any engine)\n\n", "harness alone",
                Mib(static_cast<double>(HarnessPeakRssKb(rs)) * 1024).c_str());

    // Ratios: each velk configuration against the peers of its class; LMDB
    // shares its files with other processes always, so it is in both.
    std::printf("Ratios velk/peer (ops/s: above 1 is velk faster; file and RSS: below 1 is velk smaller):\n");
    std::printf("%-44s", "velk configuration / peer");
    for (const char* name : kWorkloadNames) std::printf(" %10s", name);
    std::printf(" %9s %9s\n", "file", "RSS");
    bool anyRatio = false;
    for (size_t v = 0; v < singles.size(); ++v) {
      if (!singles[v].isVelk) continue;
      for (size_t p = 0; p < singles.size(); ++p) {
        const Config& peer = singles[p];
        if (peer.isVelk) continue;
        const bool matches = peer.cls == singles[v].cls || peer.name == "lmdb";
        if (!matches) continue;
        anyRatio = true;
        const Summary &a = summaries[v], &b = summaries[p];
        std::printf("%-44s", (singles[v].name + " / " + peer.name).c_str());
        for (int k = 0; k < kWorkloads; ++k)
          std::printf(" %10s", a.ok[k] && b.ok[k] && b.rate[k] > 0 ? Ratio(a.rate[k] / b.rate[k]).c_str() : "-");
        std::printf(" %9s", a.haveSize && b.haveSize && b.fileBytes > 0 ? Ratio(a.fileBytes / b.fileBytes).c_str() : "-");
        std::printf(" %9s\n", a.ok[0] && b.peakRssKb > 0 ? Ratio(a.peakRssKb / b.peakRssKb).c_str() : "-");
      }
    }
    if (!anyRatio) std::printf("  (no velk configuration and peer selected together)\n");
    std::printf("\n");
  }

  if (!multis.empty()) {
    std::printf("Multi-process: %d processes on one shared file loaded with N records; %llu operations in total,\n"
                "%d reads by primary key (checked) to 1 in-place update, random keys; ops/s over the span from the\n"
                "first start to the last finish%s:\n",
                rs.processes, static_cast<unsigned long long>(rs.multiOps != 0 ? rs.multiOps : rs.n), 3,
                o.runs > 1 ? " (median)" : "");
    std::printf("%-22s %10s %9s\n", "configuration", "ops/s", "RSS MiB");
    std::vector<bool> ok(multis.size());
    std::vector<double> rate(multis.size());
    for (size_t c = 0; c < multis.size(); ++c) {
      std::vector<double> rates, rss;
      std::string error;
      for (const MultiResult& r : multiRuns[c]) {
        if (r.mix.ok) rates.push_back(r.mix.rate());
        else if (error.empty()) error = r.mix.error.empty() ? "failed" : r.mix.error;
        if (r.peakRssKb > 0) rss.push_back(static_cast<double>(r.peakRssKb));
      }
      ok[c] = error.empty() && !rates.empty();
      rate[c] = Median(rates);
      std::printf("%-22s %10s %9s\n", multis[c].name.c_str(), ok[c] ? Rate(rate[c]).c_str() : "n/a",
                  rss.empty() ? "n/a" : Mib(Median(rss) * 1024).c_str());
      if (!ok[c]) notes.push_back(multis[c].name + " multi-process: " + FailureText(multis[c], error));
    }
    std::printf("\nRatios velk/peer, multi-process ops/s:\n");
    bool anyPair = false;
    for (size_t v = 0; v < multis.size(); ++v) {
      if (!multis[v].isVelk) continue;
      for (size_t p = 0; p < multis.size(); ++p) {
        if (multis[p].isVelk) continue;
        anyPair = true;
        std::printf("%-44s %10s\n", (multis[v].name + " / " + multis[p].name).c_str(),
                    ok[v] && ok[p] && rate[p] > 0 ? Ratio(rate[v] / rate[p]).c_str() : "-");
      }
    }
    if (!anyPair) std::printf("  (no velk configuration and peer selected together)\n");
    std::printf("\n");
  }

  if (!notes.empty()) {
    std::printf("Notes:\n");
    for (const std::string& n : notes) std::printf("  %s\n", n.c_str());
  }

  if (madeBase && !o.keep) {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
  return 0;
}

}  // namespace
}  // namespace velk::bench

int main(int argc, char** argv) { return velk::bench::Main(argc, argv); }
