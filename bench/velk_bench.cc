// velk_bench: runs one fixed workload against velk (through its public C
// interface) and against the peer engines found at build time, each engine
// configuration in child processes of its own, and prints ops/s per
// workload, the velk/peer ratios, file sizes and peak resident sizes.
#include <strings.h>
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

// Turns the command line into a list of engine configurations, has each measured in one or more
// rounds, and prints medians as tables. Main parses the options and calls RunPass once per record
// count; RunPass builds the configurations, gives each maker a fresh directory to run in, then
// summarises and prints. The options are shared by nearly every step, and their run.n must be set
// before a pass, since the LMDB map size and the header depend on it. A failing engine does not
// stop the run: it becomes an n/a cell and a line in one list of notes printed at the end.
struct Options {
  RunSettings run;
  std::vector<uint64_t> sizes{1000000};  // N of each pass, in order
  int runs = 1;
  std::string directory;
  bool keep = false;
  bool single = true;
  bool multi = true;
  std::vector<std::string> engines;  // name filters; empty = all
  int velkBuffers = -1;               // library option 4 for every velk configuration
  bool velkNoMap = false;             // library option 8 off for every velk configuration
};

// Whether an engine keeps its files to one process or lets others use them. Ratios pair velk with
// peers of the same class, so that a run without shared locking is not set against one that pays
// for it.
enum class Class { kExclusive, kShared };

// One table row. The name is more than a label: --engines matches against it, PrintHeader drops
// repeats by it, MakeDirectory derives a path from it and PrintScale joins passes by it. Keep
// names unique within a list and equal from pass to pass.
struct Config {
  std::string name;
  bool isVelk = false;
  Class cls = Class::kExclusive;
  // The lambdas stored here capture their settings by value, so they stay usable after the loop
  // variables that built them are gone.
  EngineMaker make;
  std::string description;
};

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: velk_bench [options]\n"
               "  --n N[,N...]     records (default 1000000); with several sizes every pass runs\n"
               "                   at each, and a last table shows each rate at the last N\n"
               "                   over the rate at the first (e.g. --n 1000000,10000000)\n"
               "  --quick          the quick size, N = 100000\n"
               "  --workloads LIST comma-separated workloads to run, e.g. W2,W2m,W3,W3L; W1\n"
               "                   (the load) always runs (default all: W1,W2,W2m,W3,W3L,W4,W5,W6)\n"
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
               "  --velk-buffers B library option 4 (0..20 block buffers per file) for velk\n"
               "  --velk-no-map    library option 8 off: velk reads without its file map\n");
}

// Accepts one whole decimal number. Empty text, trailing characters as in "10k" and values that
// overflow are refused, and *value is then left as it was.
bool ParseCount(const char* text, uint64_t* value) {
  char* end = nullptr;
  // strtoull reports overflow through errno and does not clear it on success, so an older error
  // would look like an overflow.
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  *value = v;
  return true;
}

// Splits at commas and drops empty items: "W2,,W3" gives W2 and W3, while "" and "," give an empty
// list.
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> items;
  size_t start = 0;
  // Without a further comma, find gives npos and min turns that into the list's size, so the last
  // item ends there. For "a,b": start 0 and comma 1 give a, start 2 and comma 3 give b, and start
  // 4 is past size 3 and ends the loop.
  while (start <= list.size()) {
    const size_t comma = std::min(list.find(',', start), list.size());
    if (comma > start) items.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return items;
}

// Goes through the arguments once from left to right, so a later option overrides an earlier one
// of its kind; --quick after --n replaces the sizes. Values are stored as they are read, so after
// a false return *o may be partly changed.
bool ParseOptions(int argc, char** argv, Options* o) {
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    // Reads the argument after the current one. It holds a by reference and moves it only on
    // success, so the loop goes on behind the value.
    auto next = [&](uint64_t* value) {
      if (a + 1 >= argc || !ParseCount(argv[a + 1], value)) {
        std::fprintf(stderr, "velk_bench: %s needs a number\n", arg.c_str());
        return false;
      }
      ++a;
      return true;
    };
    uint64_t v = 0;
    if (arg == "--n" && a + 1 < argc) {
      // Drops the default size, so that only the sizes given become passes.
      o->sizes.clear();
      for (const std::string& item : SplitList(argv[++a])) {
        if (!ParseCount(item.c_str(), &v) || v == 0 || v > 1000000000) {
          std::fprintf(stderr, "velk_bench: --n needs numbers from 1 to 1000000000\n");
          return false;
        }
        o->sizes.push_back(v);
      }
      // A list of nothing but commas passes the loop without an item, and a run needs at least one
      // size.
      if (o->sizes.empty()) return false;
    } else if (arg == "--quick") {
      o->sizes = {100000};
    } else if (arg == "--workloads" && a + 1 < argc) {
      // Starts from the load alone, because the other workloads need the records it writes; each
      // item then adds one bit.
      o->run.workloads = 1u << kLoad;
      for (const std::string& item : SplitList(argv[++a])) {
        int found = -1;
        for (int k = 0; k < kWorkloads; ++k)
          if (strcasecmp(item.c_str(), kWorkloadTags[k]) == 0) found = k;
        if (found < 0) {
          std::fprintf(stderr, "velk_bench: unknown workload %s\n", item.c_str());
          return false;
        }
        o->run.workloads |= 1u << found;
      }
    } else if (arg == "--runs") {
      if (!next(&v) || v == 0 || v > 99) return false;
      o->runs = static_cast<int>(v);
    } else if (arg == "--processes") {
      if (!next(&v) || v == 0 || v > 64) return false;
      o->run.processes = static_cast<int>(v);
    } else if (arg == "--multi-ops") {
      if (!next(&v)) return false;
      // Zero is accepted and means N operations, as the total printed by PrintMultis shows.
      o->run.multiOps = v;
    } else if (arg == "--seed") {
      if (!next(&v)) return false;
      o->run.seed = v;
    } else if (arg == "--timeout") {
      if (!next(&v) || v > 86400) return false;
      o->run.timeout = static_cast<unsigned>(v);
    } else if (arg == "--velk-buffers") {
      if (!next(&v) || v > 20) return false;
      // Zero is a real setting; the default -1 is what tells VelkEngine::Open to leave the
      // library's own value.
      o->velkBuffers = static_cast<int>(v);
    } else if (arg == "--velk-no-map") {
      o->velkNoMap = true;
    } else if (arg == "--no-multi") {
      o->multi = false;
    } else if (arg == "--multi-only") {
      o->single = false;
    } else if (arg == "--keep") {
      o->keep = true;
    } else if (arg == "--dir" && a + 1 < argc) {
      o->directory = argv[++a];
    } else if (arg == "--engines" && a + 1 < argc) {
      o->engines = SplitList(argv[++a]);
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

// Matches by case-sensitive substring: "velk" takes every velk configuration, "velk map" only the
// map-based ones. One matching filter is enough.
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

// Lists the candidates in table order, then keeps the selected ones. With all peers built in and
// no filter this gives 11 rows: six velk, two sqlite, one lmdb and two bdb.
std::vector<Config> SingleConfigs(const Options& o) {
  std::vector<Config> list;
  for (bool exclusive : {true, false}) {
    // Together the two loops give fixed excl, map excl, fixed shared and map shared, in that
    // order.
    for (bool mapBased : {false, true}) {
      const VelkSettings s{mapBased, exclusive, o.velkBuffers, o.velkNoMap};
      list.push_back({std::string("velk ") + (mapBased ? "map" : "fixed") + (exclusive ? " excl" : " shared"), true,
                      exclusive ? Class::kExclusive : Class::kShared, [s] { return MakeVelkEngine(s); },
                      VelkDescription(s)});
    }
  }
  // Durable mode costs disk synchronisations, not layout: fixed-record only.
  for (bool exclusive : {true, false}) {
    VelkSettings s{false, exclusive, o.velkBuffers, o.velkNoMap};
    // Has to be set before the next statement, where the lambda copies s and VelkDescription reads
    // it.
    s.durable = true;
    list.push_back({std::string("velk durable ") + (exclusive ? "excl" : "shared"), true,
                    exclusive ? Class::kExclusive : Class::kShared, [s] { return MakeVelkEngine(s); },
                    VelkDescription(s)});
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
    // The map grows with this pass's N: one million records get 2048000000 bytes, while below
    // 524288 records the 1 GiB minimum applies.
    const LmdbSettings s{LmdbMapBytes(o.run.n)};
    list.push_back({"lmdb", false, Class::kShared, [s] { return MakeLmdbEngine(s); }, LmdbDescription(s)});
  }
#endif
#if VELK_BENCH_HAVE_BDB
  // Zero stands for the engine's default cache, as the name chosen below says; the other value is
  // 256 << 20 = 268435456 bytes.
  for (uint64_t cache : {uint64_t{0}, uint64_t{256} << 20}) {
    const BdbSettings s{cache, false};
    list.push_back({cache == 0 ? "bdb default cache" : "bdb 256MiB cache", false, Class::kExclusive,
                    [s] { return MakeBdbEngine(s); }, BdbDescription(s)});
  }
#endif
  std::vector<Config> chosen;
  // Moves the chosen entries out, which leaves list with emptied ones; it is not read again.
  for (Config& c : list)
    if (Selected(o, c.name)) chosen.push_back(std::move(c));
  return chosen;
}

// Offers shared configurations only, because several processes open the same file. Where the
// settings equal those of a single-process configuration the name is the same too, so that
// PrintHeader describes it once and PrintScale can put both results in one row.
std::vector<Config> MultiConfigs(const Options& o) {
  std::vector<Config> list;
  for (bool mapBased : {false, true}) {
    const VelkSettings s{mapBased, false, o.velkBuffers, o.velkNoMap};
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
    // Its settings differ from the single-process ones, hence a name of its own, which also gets
    // it its own line in the header.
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
  // If the file cannot be opened or has no such line, the loop finds nothing and the fallback text
  // is returned.
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test. The first processor listed supplies the name.
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  }
  return "unknown CPU";
}

// Reads pairs of a name and a number until the total appears. The number is in KiB: 16777216 gives
// "16.0 GiB".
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
    // Skips the unit behind the number. Otherwise "kB" would be read as the next name, the real
    // name would fail to parse as a number, and the loop would end early.
    in.ignore(1 << 10, '\n');
  }
  return "unknown memory";
}

// --- numbers -----------------------------------------------------------------

double Median(std::vector<double> values) {
  // Happens when no run gave a value. The 0 is no measurement, so a rate has to be read together
  // with its ok flag.
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Three values give m = 1, the middle one; four give m = 2 and the mean of values[1] and
  // values[2].
  const size_t m = values.size() / 2;
  return values.size() % 2 ? values[m] : (values[m - 1] + values[m]) / 2;
}

// Keeps three significant digits: 1234567 becomes "1.23M", 45678 becomes "45.7k" and 12 stays
// "12".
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

// Takes bytes. The RSS and heap figures are held in KiB, so their callers multiply by 1024 first.
std::string Mib(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", bytes / (1024.0 * 1024.0));
  return text;
}

// One configuration's figures over all runs.
struct Summary {
  // True only if the workload succeeded in every run. Test it before using rate, which may be
  // non-zero even when one run failed.
  bool ok[kWorkloads] = {};
  bool skipped[kWorkloads] = {};  // in every run: not selected, or not applicable to the engine
  double rate[kWorkloads] = {};
  // The first failure in run order; later ones are not kept.
  std::string error[kWorkloads];
  bool checkOk = false;
  std::string checkError;
  bool haveSize = false;
  double fileBytes = 0;
  double peakRssKb = 0;
  double heapKb = 0;
};

// Reduces one configuration's runs to one row. A single failed run spoils the workload: good rates
// of 5 and 7 beside a failure leave ok false, although rate still holds their median, 6.
Summary Summarise(const std::vector<SingleResult>& runs) {
  Summary s;
  for (int w = 0; w < kWorkloads; ++w) {
    // Starts false for an empty list, so that having no runs at all does not count as skipped.
    s.skipped[w] = !runs.empty();
    for (const SingleResult& r : runs) s.skipped[w] = s.skipped[w] && r.workloads[w].skipped;
    if (s.skipped[w]) continue;
    std::vector<double> rates;
    for (const SingleResult& r : runs) {
      const Measure& m = r.workloads[w];
      if (m.ok) {
        rates.push_back(m.rate());
      } else if (s.error[w].empty()) {
        // A workload that ran explains its own failure. One that never started takes the crash
        // text of its child, or "not run" if there is none.
        s.error[w] = m.ran ? m.error : (r.crash.empty() ? "not run" : r.crash);
        // The text must not stay empty, because the ok test below reads an empty error as success.
        if (s.error[w].empty()) s.error[w] = "failed";
      }
    }
    s.ok[w] = s.error[w].empty() && !rates.empty();
    s.rate[w] = Median(rates);
  }
  s.checkOk = true;
  for (const SingleResult& r : runs) {
    // checkOk also serves as "no failure seen yet", so the message comes from the first run whose
    // check failed.
    if (!r.check.ok && s.checkOk) {
      s.checkOk = false;
      s.checkError = r.check.ran ? r.check.error : (r.crash.empty() ? "not run" : r.crash);
    }
  }
  std::vector<double> sizes, rss, heap;
  // Memory figures are taken from every run, failed ones included; a size counts only where the
  // run reported one.
  for (const SingleResult& r : runs) {
    if (r.haveSize) sizes.push_back(static_cast<double>(r.fileBytes));
    rss.push_back(static_cast<double>(r.peakRssKb));
    heap.push_back(static_cast<double>(r.heapKb));
  }
  // The size is shown only when every load succeeded, since a file from a load cut short would
  // look small.
  s.haveSize = !sizes.empty() && s.ok[kLoad];
  s.fileBytes = Median(sizes);
  s.peakRssKb = Median(rss);
  s.heapKb = Median(heap);
  return s;
}

// A workload's cell: its rate, "-" where it does not apply, "n/a" where it failed.
std::string Cell(const Summary& s, int k) {
  if (s.skipped[k]) return "-";
  return s.ok[k] ? Rate(s.rate[k]) : "n/a";
}

// Gives a / b, so 300 and 200 show as "1.50x". A zero b, which is how a missing figure arrives,
// gives "-" and not a division by zero.
std::string RatioCell(bool ok, double a, double b) { return ok && b > 0 ? Ratio(a / b) : "-"; }

// One figure over all runs: a multi-process run, or the lock-pair floor.
struct MultiSummary {
  bool ok = false;
  double rate = 0;
  double rssKb = 0;
  double heapKb = 0;
  std::string error;
};

// Follows the rule of Summarise: one failed run makes the whole result not ok. RunPass also sends
// the lock floor through here, wrapped as results with only mix filled.
MultiSummary SummariseMulti(const std::vector<MultiResult>& runs) {
  MultiSummary s;
  std::vector<double> rates, rss, heap;
  for (const MultiResult& r : runs) {
    if (r.mix.ok) rates.push_back(r.mix.rate());
    else if (s.error.empty()) s.error = r.mix.error.empty() ? "failed" : r.mix.error;
    // Zero means not measured and is left out; with it, 0 and 200 would give a median of 100.
    if (r.peakRssKb > 0) rss.push_back(static_cast<double>(r.peakRssKb));
    if (r.heapKb > 0) heap.push_back(static_cast<double>(r.heapKb));
  }
  s.ok = s.error.empty() && !rates.empty();
  s.rate = Median(rates);
  s.rssKb = Median(rss);
  s.heapKb = Median(heap);
  return s;
}

// What one pass (one N) measured, kept for the table of rates across sizes.
struct Pass {
  uint64_t n = 0;
  // Names and summaries are parallel: entry i of one belongs to entry i of the other, here and in
  // the multi-process pair. Both stay empty if that part did not run.
  std::vector<std::string> singleNames;
  std::vector<Summary> singles;
  std::vector<std::string> multiNames;
  std::vector<MultiSummary> multis;
};

std::string FailureText(const Config& c, const std::string& error) {
  return std::string(c.isVelk ? "not available: " : "failed: ") + error;
}

// Returns the path of a directory for one configuration and round: "velk map excl" in the first
// round becomes base/velk-map-excl-1. Names that differ only in punctuation would share a path.
std::string MakeDirectory(const std::string& base, const std::string& name, int run) {
  std::string slug;
  // isalnum is undefined for negative values, which a plain char can have, hence the cast.
  for (char ch : name) slug += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '-';
  const std::string path = base + "/" + slug + "-" + std::to_string(run + 1);
  std::error_code ec;
  // Clears what an earlier pass or an earlier start with the same base left under this name, so
  // that a load does not meet old files.
  std::filesystem::remove_all(path, ec);
  std::filesystem::create_directories(path, ec);
  return path;
}

// RunPass calls this after each measurement, so without --keep the files of only one configuration
// take up disk space at a time.
void RemoveDirectory(const Options& o, const std::string& path) {
  if (o.keep) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void PrintHeader(const Options& o, const std::vector<Config>& singles, const std::vector<Config>& multis,
                 const std::string& base) {
  const RunSettings& rs = o.run;
  // Built only for its derived counts, so that the text below takes them from the workload code
  // and not from a second copy of its rules.
  const Workload w(rs.n, rs.seed);
  std::printf("velk_bench: N = %llu, %d run%s (medians), seed %llu, files under %s\n",
              static_cast<unsigned long long>(rs.n), o.runs, o.runs == 1 ? "" : "s interleaved",
              static_cast<unsigned long long>(rs.seed), base.c_str());
  double load[3] = {0, 0, 0};
  // getloadavg returns how many samples it stored, or -1; with fewer than three the load is left
  // out of the line.
  const bool haveLoad = getloadavg(load, 3) == 3;
  std::printf("machine: %ld CPUs online, %s, %s memory", sysconf(_SC_NPROCESSORS_ONLN), CpuModel().c_str(),
              MemoryText().c_str());
  if (haveLoad) std::printf(", load average %.2f %.2f %.2f at the start", load[0], load[1], load[2]);
  std::printf("\n\n");
  std::printf("Workload: records of a %d-byte ASCII primary key (zero-padded number) and %d bytes of data whose\n"
              "bytes 1..%d are an alternate key (%llu values, about %d records each); one operation per call.\n"
              "  W1 load    %llu inserts in random key order\n"
              "  W2 read    %llu random reads by primary key, data checked\n"
              "  W2m miss50 the reads of W2, half of them (by a hash) of keys no record has, each between two\n"
              "             keys that exist; hits checked, misses must report not found exactly\n"
              "  W3 scan    the whole file in primary key order, order and data checked (ops = records)\n"
              "  W3L locked W3 inside one whole-file lock (velk on shared files: VelkFileLock ... VelkFileUnlock)\n"
              "  W4 alt     %llu lookups by alternate key, each reading all its duplicates (ops = lookups)\n"
              "  W5 update  %llu random in-place updates (same keys, new data)\n"
              "  W6 remove  %llu random removes by primary key\n"
              "  then, untimed: a scan and %llu reads check what W5 and W6 left\n",
              kKeyLength, kDataLength, kAltLength, static_cast<unsigned long long>(w.altValues()), kRecordsPerAlt,
              static_cast<unsigned long long>(rs.n), static_cast<unsigned long long>(rs.n),
              static_cast<unsigned long long>(w.lookups()), static_cast<unsigned long long>(w.updates()),
              static_cast<unsigned long long>(w.removes()),
              static_cast<unsigned long long>(std::min<uint64_t>(rs.n, 10000)));
  if (rs.workloads != kAllWorkloads) {
    std::printf("  selected:");
    for (int k = 0; k < kWorkloads; ++k)
      if (k == kLoad || (rs.workloads & (1u << k)) != 0) std::printf(" %s", kWorkloadTags[k]);
    std::printf("\n");
  }
  std::printf("  lock-pair floor: %llu pairs of F_OFD_SETLK write lock + unlock of one byte of a file, nothing else\n\n",
              static_cast<unsigned long long>(rs.n));
  std::printf("Settings:\n");
  std::vector<std::string> described;
  // Both lists can hold the same name, such as "velk map shared", and the settings are then the
  // same, so one description is enough.
  for (const std::vector<Config>* list : {&singles, &multis}) {
    for (const Config& c : *list) {
      if (std::find(described.begin(), described.end(), c.name) != described.end()) continue;
      described.push_back(c.name);
      std::printf("  %-22s %s\n", c.name.c_str(), c.description.c_str());
    }
  }
  std::printf("  Each configuration runs in a child process of its own (fork); peak RSS is that child's ru_maxrss;\n"
              "  heap is RSS less mapped file pages (RssAnon + RssShmem of /proc/self/status), the largest value\n"
              "  sampled after each workload (multi-process: at each process's end, the largest process).\n\n");
}

// Prints the rates, then three tables derived from them: velk against peers, misses against hits,
// and shared scans against the lock floor. summaries must have the order and length of singles.
// Failure texts go to notes so that the rows stay aligned.
void PrintSingles(const Options& o, const std::vector<Config>& singles, const std::vector<Summary>& summaries,
                  const MultiSummary& floor, std::vector<std::string>* notes) {
  const RunSettings& rs = o.run;
  const unsigned long long n = rs.n;
  std::printf("Single process, N = %llu, ops/s%s:\n", n, o.runs > 1 ? " (median)" : "");
  std::printf("%-22s", "configuration");
  for (const char* name : kWorkloadNames) std::printf(" %10s", name);
  std::printf(" %9s %9s %9s\n", "file MiB", "RSS MiB", "heap MiB");
  for (size_t c = 0; c < singles.size(); ++c) {
    const Summary& s = summaries[c];
    std::printf("%-22s", singles[c].name.c_str());
    for (int k = 0; k < kWorkloads; ++k) {
      std::printf(" %10s", Cell(s, k).c_str());
      // A skipped workload shows "-" and is no failure, so it gets no note.
      if (!s.skipped[k] && !s.ok[k])
        notes->push_back(singles[c].name + " " + kWorkloadNames[k] + ": " + FailureText(singles[c], s.error[k]));
    }
    std::printf(" %9s %9s %9s\n", s.haveSize ? Mib(s.fileBytes).c_str() : "n/a", Mib(s.peakRssKb * 1024).c_str(),
                Mib(s.heapKb * 1024).c_str());
    // The final check is noted only when every workload that ran was ok; after a failed workload
    // its own note already gives the cause.
    bool allOk = true;
    for (int k = 0; k < kWorkloads; ++k) allOk = allOk && (s.ok[k] || s.skipped[k]);
    if (allOk && !s.checkOk) notes->push_back(singles[c].name + " final check: " + FailureText(singles[c], s.checkError));
  }
  // The floor goes under the scans: a shared scan pays one lock pair per record.
  std::printf("%-22s", "lock-pair floor");
  // The other columns print an empty string at the same width, which keeps the floor beneath the
  // two scans.
  for (int k = 0; k < kWorkloads; ++k)
    std::printf(" %10s", k == kScan || k == kLockedScan ? (floor.ok ? Rate(floor.rate).c_str() : "n/a") : "");
  std::printf("   (lock + unlock pairs/s)\n");
  if (!floor.ok) notes->push_back("lock-pair floor: failed: " + floor.error);
  long harnessHeapKb = 0;
  // Gives a baseline for the memory columns, measured with the same settings but no engine. The
  // heap figure comes back through the pointer.
  const long harnessRssKb = HarnessPeakRssKb(rs, &harnessHeapKb);
  std::printf("%-22s %s MiB peak RSS, %s MiB heap (the harness without any engine)\n\n", "harness alone",
              Mib(static_cast<double>(harnessRssKb) * 1024).c_str(), Mib(static_cast<double>(harnessHeapKb) * 1024).c_str());

  // Ratios: each velk configuration against the peers of its class; LMDB
  // shares its files with other processes always, so it is in both.
  std::printf("Ratios velk/peer, N = %llu (ops/s: above 1 is velk faster; file, RSS, heap: below 1 is velk smaller;\n"
              "W3L: velk's locked scan over the peer's W3, a peer's scan being one statement or cursor already):\n", n);
  std::printf("%-44s", "velk configuration / peer");
  for (const char* tag : kWorkloadTags) std::printf(" %6s", tag);
  std::printf(" %6s %6s %6s\n", "file", "RSS", "heap");
  bool anyRatio = false;
  for (size_t v = 0; v < singles.size(); ++v) {
    if (!singles[v].isVelk) continue;
    for (size_t p = 0; p < singles.size(); ++p) {
      const Config& peer = singles[p];
      if (peer.isVelk) continue;
      // An exclusive velk row thus meets sqlite exclusive, both bdb caches and lmdb; a shared one
      // meets sqlite normal and lmdb.
      const bool matches = peer.cls == singles[v].cls || peer.name == "lmdb";
      if (!matches) continue;
      anyRatio = true;
      const Summary &a = summaries[v], &b = summaries[p];
      std::printf("%-44s", (singles[v].name + " / " + peer.name).c_str());
      for (int k = 0; k < kWorkloads; ++k) {
        // A peer that skipped the locked scan is represented by its plain scan. If W3 was not
        // selected either, its ok flag is false and the cell shows "-".
        const int q = k == kLockedScan && b.skipped[k] ? kScan : k;
        std::printf(" %6s", RatioCell(a.ok[k] && b.ok[q], a.rate[k], b.rate[q]).c_str());
      }
      std::printf(" %6s", RatioCell(a.haveSize && b.haveSize, a.fileBytes, b.fileBytes).c_str());
      std::printf(" %6s", RatioCell(a.ok[kLoad], a.peakRssKb, b.peakRssKb).c_str());
      std::printf(" %6s\n", RatioCell(a.ok[kLoad], a.heapKb, b.heapKb).c_str());
    }
  }
  if (!anyRatio) std::printf("  (no velk configuration and peer selected together)\n");

  // A miss should cost no more than a hit: W2m against W2 of the same configuration.
  std::printf("\nMisses, N = %llu: W2m (half the keys absent) / W2 (all present), same configuration:\n", n);
  bool anyMiss = false;
  for (size_t c = 0; c < singles.size(); ++c) {
    const Summary& s = summaries[c];
    // A row needs both workloads to have run. If one of them failed the row still appears, with
    // "-" as its ratio.
    if (s.skipped[kRead] || s.skipped[kReadMissing]) continue;
    anyMiss = true;
    std::printf("  %-42s %6s\n", singles[c].name.c_str(),
                RatioCell(s.ok[kRead] && s.ok[kReadMissing], s.rate[kReadMissing], s.rate[kRead]).c_str());
  }
  if (!anyMiss) std::printf("  (W2 and W2m not both selected)\n");

  // Scans of files other processes may use, against two bare lock calls per record.
  std::printf("\nShared scans, N = %llu: records/s over the lock-pair floor's pairs/s (%s):\n", n,
              floor.ok ? Rate(floor.rate).c_str() : "n/a");
  for (size_t c = 0; c < singles.size(); ++c) {
    if (singles[c].cls != Class::kShared) continue;
    const Summary& s = summaries[c];
    // A scan of 1M records/s over a floor of 500k pairs/s gives "2.00x": two records in the time
    // of one bare lock pair.
    std::printf("  %-22s W3 %10s %6s", singles[c].name.c_str(), Cell(s, kScan).c_str(),
                RatioCell(s.ok[kScan] && floor.ok, s.rate[kScan], floor.rate).c_str());
    // Configurations without a locked scan end their row after W3.
    if (!s.skipped[kLockedScan])
      std::printf("   W3L %10s %6s", Cell(s, kLockedScan).c_str(),
                  RatioCell(s.ok[kLockedScan] && floor.ok, s.rate[kLockedScan], floor.rate).c_str());
    std::printf("\n");
  }
  std::printf("\n");
}

// Takes parallel lists as PrintSingles does. The ratios need no test of the class, because
// MultiConfigs yields shared configurations only.
void PrintMultis(const Options& o, const std::vector<Config>& multis, const std::vector<MultiSummary>& summaries,
                 std::vector<std::string>* notes) {
  const RunSettings& rs = o.run;
  std::printf("Multi-process, N = %llu: %d processes on one shared file loaded with N records; %llu operations in\n"
              "total, %d reads by primary key (checked) to 1 in-place update, random keys; ops/s over the span from\n"
              "the first start to the last finish%s:\n",
              static_cast<unsigned long long>(rs.n), rs.processes,
              static_cast<unsigned long long>(rs.multiOps != 0 ? rs.multiOps : rs.n), 3,
              o.runs > 1 ? " (median)" : "");
  std::printf("%-22s %10s %9s %9s\n", "configuration", "ops/s", "RSS MiB", "heap MiB");
  for (size_t c = 0; c < multis.size(); ++c) {
    const MultiSummary& s = summaries[c];
    std::printf("%-22s %10s %9s %9s\n", multis[c].name.c_str(), s.ok ? Rate(s.rate).c_str() : "n/a",
                s.rssKb > 0 ? Mib(s.rssKb * 1024).c_str() : "n/a", s.heapKb > 0 ? Mib(s.heapKb * 1024).c_str() : "n/a");
    if (!s.ok) notes->push_back(multis[c].name + " multi-process: " + FailureText(multis[c], s.error));
  }
  std::printf("\nRatios velk/peer, multi-process ops/s:\n");
  bool anyPair = false;
  for (size_t v = 0; v < multis.size(); ++v) {
    if (!multis[v].isVelk) continue;
    for (size_t p = 0; p < multis.size(); ++p) {
      if (multis[p].isVelk) continue;
      anyPair = true;
      std::printf("%-44s %10s\n", (multis[v].name + " / " + multis[p].name).c_str(),
                  RatioCell(summaries[v].ok && summaries[p].ok, summaries[v].rate, summaries[p].rate).c_str());
    }
  }
  if (!anyPair) std::printf("  (no velk configuration and peer selected together)\n");
  std::printf("\n");
}

// Runs every configuration at o.run.n, o.runs rounds interleaved, and prints its tables.
Pass RunPass(const Options& o, const std::string& base, std::vector<std::string>* notes) {
  // A part that was switched off becomes an empty list, which the loops and tables below pass
  // over.
  const std::vector<Config> singles = o.single ? SingleConfigs(o) : std::vector<Config>{};
  const std::vector<Config> multis = o.multi ? MultiConfigs(o) : std::vector<Config>{};
  const RunSettings& rs = o.run;
  PrintHeader(o, singles, multis, base);

  // Interleaved runs: every configuration once per round.
  std::vector<std::vector<SingleResult>> singleRuns(singles.size());
  std::vector<std::vector<MultiResult>> multiRuns(multis.size());
  std::vector<Measure> floors;
  // With the rounds outside and the configurations inside, a slow spell of the machine hits one
  // run of several configurations and not all runs of one, so the median can discard it.
  for (int run = 0; run < o.runs; ++run) {
    for (size_t c = 0; c < singles.size(); ++c) {
      // Progress goes to stderr, so redirected tables stay free of it.
      std::fprintf(stderr, "N = %llu, run %d/%d: %s\n", static_cast<unsigned long long>(rs.n), run + 1, o.runs,
                   singles[c].name.c_str());
      const std::string dir = MakeDirectory(base, singles[c].name, run);
      singleRuns[c].push_back(RunSingle(singles[c].make, rs, dir));
      RemoveDirectory(o, dir);
    }
    // Only the single-process tables use the floor, so it is measured only when they will be
    // printed, once per round like the engines.
    if (!singles.empty()) {
      const std::string dir = MakeDirectory(base, "lock floor", run);
      floors.push_back(RunLockFloor(rs, dir));
      RemoveDirectory(o, dir);
    }
    for (size_t c = 0; c < multis.size(); ++c) {
      std::fprintf(stderr, "N = %llu, run %d/%d: %s, %d processes\n", static_cast<unsigned long long>(rs.n), run + 1,
                   o.runs, multis[c].name.c_str(), rs.processes);
      const std::string dir = MakeDirectory(base, "multi " + multis[c].name, run);
      multiRuns[c].push_back(RunMulti(multis[c].make, rs, dir));
      RemoveDirectory(o, dir);
    }
  }

  Pass pass;
  pass.n = rs.n;
  if (!singles.empty()) {
    std::vector<MultiResult> floorRuns(floors.size());
    // Wrapping each measure lets the floor's median and errors follow the same rule as a
    // multi-process run.
    for (size_t r = 0; r < floors.size(); ++r) floorRuns[r].mix = floors[r];
    const MultiSummary floor = SummariseMulti(floorRuns);
    for (const Config& c : singles) pass.singleNames.push_back(c.name);
    // Must keep the order of the names pushed above, since PrintScale uses one index for both.
    for (const auto& runs : singleRuns) pass.singles.push_back(Summarise(runs));
    PrintSingles(o, singles, pass.singles, floor, notes);
  }
  if (!multis.empty()) {
    for (const Config& c : multis) pass.multiNames.push_back(c.name);
    for (const auto& runs : multiRuns) pass.multis.push_back(SummariseMulti(runs));
    PrintMultis(o, multis, pass.multis, notes);
  }
  return pass;
}

// Each rate at the last N over the same configuration's rate at the first.
void PrintScale(const std::vector<Pass>& passes) {
  // Only the ends count: sizes 1000000, 5000000 and 10000000 compare the third with the first.
  // passes must not be empty; Main calls this for two or more.
  const Pass &from = passes.front(), &to = passes.back();
  const unsigned long long a = from.n, b = to.n;
  std::printf("Rates across sizes: ops/s at N = %llu over ops/s at N = %llu (1.00x: no change; below 1: slower):\n",
              b, a);
  std::printf("%-22s", "configuration");
  for (const char* tag : kWorkloadTags) std::printf(" %6s", tag);
  std::printf(" %6s %6s\n", "multi", "heap");
  for (size_t c = 0; c < to.singleNames.size(); ++c) {
    // Looks the row up by name, and a configuration absent from the first pass gets no row.
    const auto at = std::find(from.singleNames.begin(), from.singleNames.end(), to.singleNames[c]);
    if (at == from.singleNames.end()) continue;
    const Summary &x = from.singles[static_cast<size_t>(at - from.singleNames.begin())], &y = to.singles[c];
    std::printf("%-22s", to.singleNames[c].c_str());
    // The later pass is on top: 400k at the last N after 500k at the first gives "0.80x".
    for (int k = 0; k < kWorkloads; ++k) std::printf(" %6s", RatioCell(x.ok[k] && y.ok[k], y.rate[k], x.rate[k]).c_str());
    std::string multi = "-";
    // Finds the multi-process result of the same name. Exclusive configurations have none and keep
    // the "-".
    for (size_t m = 0; m < to.multiNames.size(); ++m) {
      const auto was = std::find(from.multiNames.begin(), from.multiNames.end(), to.multiNames[m]);
      if (to.multiNames[m] != to.singleNames[c] || was == from.multiNames.end()) continue;
      const MultiSummary &p = from.multis[static_cast<size_t>(was - from.multiNames.begin())], &q = to.multis[m];
      multi = RatioCell(p.ok && q.ok, q.rate, p.rate);
    }
    // The constant true leaves a non-zero first figure as the only condition. Unlike the rates, a
    // heap ratio above 1 means a cost: more memory at the last N.
    std::printf(" %6s %6s\n", multi.c_str(), RatioCell(true, y.heapKb, x.heapKb).c_str());
  }
  std::printf("\n");
}

// Returns 2 for bad options, 1 if no temporary directory can be made, and 0 otherwise; engine
// failures appear in the notes and do not change the result.
int Main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) return 2;
  // Each line leaves the buffer at its newline even when stdout is a file. Text still buffered at
  // a fork would be copied into the child and could come out twice. setvbuf has to precede the
  // first output.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  bool madeBase = false;
  std::string base = o.directory;
  if (base.empty()) {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/velk_bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      std::perror("velk_bench: mkdtemp");
      return 1;
    }
    base = pattern;
    // Marks the directory as ours to delete. One given with --dir may hold other files and is left
    // in place at the end.
    madeBase = true;
  } else {
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
  }

  std::vector<std::string> notes;
  std::vector<Pass> passes;
  for (uint64_t n : o.sizes) {
    // Has to precede RunPass, which takes N from here for the configurations, the runs and the
    // tables.
    o.run.n = n;
    passes.push_back(RunPass(o, base, &notes));
  }
  if (passes.size() > 1) PrintScale(passes);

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
