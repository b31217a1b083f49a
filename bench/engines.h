// The engines the benchmark can build. A peer is compiled in only when its
// development package was found; VELK_BENCH_HAVE_* says which ones are.
#ifndef VELK_BENCH_ENGINES_H
#define VELK_BENCH_ENGINES_H

#include <memory>
#include <string>

#include "engine.h"

namespace velk::bench {

struct VelkSettings {
  bool mapBased = false;   // map-based layout, else fixed-record
  bool exclusive = false;  // open mode 0x01, else shared (mode 0)
  int buffers = -1;        // library option 4 (block buffers per file) when 0..20, else the default
  bool noMap = false;      // library option 8 off: every read is a read call
  bool durable = false;    // library option 7 on: journal and file synchronised by each changing call
};
std::unique_ptr<Engine> MakeVelkEngine(const VelkSettings& settings);
std::string VelkDescription(const VelkSettings& settings);

#if VELK_BENCH_HAVE_SQLITE
struct SqliteSettings {
  bool exclusive = false;  // locking_mode=EXCLUSIVE, else NORMAL
};
std::unique_ptr<Engine> MakeSqliteEngine(const SqliteSettings& settings);
std::string SqliteDescription(const SqliteSettings& settings);
#endif

#if VELK_BENCH_HAVE_LMDB
struct LmdbSettings {
  uint64_t mapBytes = 0;
};
std::unique_ptr<Engine> MakeLmdbEngine(const LmdbSettings& settings);
std::string LmdbDescription(const LmdbSettings& settings);
#endif

#if VELK_BENCH_HAVE_BDB
struct BdbSettings {
  uint64_t cacheBytes = 0;  // 0: the library's default cache
  bool shared = false;      // a concurrent-data-store environment that other processes join
};
std::unique_ptr<Engine> MakeBdbEngine(const BdbSettings& settings);
std::string BdbDescription(const BdbSettings& settings);
#endif

}  // namespace velk::bench

#endif  // VELK_BENCH_ENGINES_H
