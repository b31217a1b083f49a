// Fault sweeps: a write-heavy workload of writes, replaces and removes on a
// keyed file of each layout, run again and again with the N-th read, write,
// lock, truncation or space reservation of the platform failing (EIO,
// ENOSPC, or for reads and writes a short transfer), for every N until the
// workload runs through without meeting the fault. After each run: the call
// that met the fault returned an error and changed nothing, the same call
// made again works, the file verifies clean, and every key reads as the
// model of the acknowledged calls says.
//
// Beyond N = 40 only every third N is run, so that the sweep stays a few
// seconds long; the first 40 cover the first operations, whose writes are
// the ones most often different (the first write of a change starts the
// journal).
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/core/keyed_call_support.h"
#include "tests/platform/fault_platform.h"
#include "velk.h"
#include "verify/file_verifier.h"

namespace velk::testing {
namespace {

constexpr int kMapBased = 0x02;
constexpr int kPreloaded = 40;

struct Op {
  bool remove;
  int id;
  uint32_t version;
};

std::string Id(int i) {
  char b[8];
  std::snprintf(b, sizeof b, "%06d", i);
  return b;
}

std::string Record(int i, uint32_t version) {
  char b[48];
  std::snprintf(b, sizeof b, "%06d%04u version %u", i, (version * 37) % 10000, version);
  return b;
}

// New records, replaces and removes, with ids that make the trees split.
std::vector<Op> Workload() {
  std::vector<Op> ops;
  for (int n = 0; n < 14; ++n) {
    const int id = (n * 17) % 60;
    ops.push_back(Op{n % 5 == 4 && id < kPreloaded, id, uint32_t(100 + n)});
  }
  return ops;
}

int Apply(int h, const Op& op) {
  const std::string id = Id(op.id);
  if (op.remove) {
    DataRef k{6, const_cast<char*>(id.data())};
    return VelkKeyRemove(h, &k);
  }
  const std::string data = Record(op.id, op.version);
  DataRef r{int32_t(data.size()), const_cast<char*>(data.data())};
  return VelkWrite(h, &r, 1);
}

// A fault to meet: a failure with errno `error`, or (0) a short transfer.
struct FaultMode {
  Fault kind;
  int error;
};

void Arm(FaultPlatform& faults, const FaultMode& mode, int n) {
  if (mode.error == 0) {
    faults.ShortNth(mode.kind, n, 7);
  } else {
    faults.FailNth(mode.kind, n, mode.error);
  }
}

// The file at `path` made again from `image`, without a journal.
void WriteImage(const std::string& path, const std::vector<uint8_t>& image) {
  ::unlink((path + ".vkj").c_str());
  std::FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::fwrite(image.data(), 1, image.size(), out), image.size());
  std::fclose(out);
}

class FaultSweep : public KeyedCallTest {
 protected:
  using Model = std::map<std::string, std::string>;

  ::testing::AssertionResult Matches(const std::string& path, const Model& model) {
    const velk::keyed::VerifyReport report = velk::keyed::VerifyKeyedFile(path);
    if (!report.ok) {
      auto failure = ::testing::AssertionFailure() << "verifier:";
      for (const std::string& p : report.problems) failure << "\n  " << p;
      return failure;
    }
    const int h = Open(path);
    if (h <= 0) return ::testing::AssertionFailure() << "open " << h;
    for (int i = 0; i < 60; ++i) {
      DataRef r{0, nullptr};
      const std::string id = Id(i);
      DataRef k{6, const_cast<char*>(id.data())};
      const int result = VelkKeyRead(h, &r, &k, 0, 1);
      const auto expected = model.find(id);
      std::string data = result == 1 ? std::string(static_cast<const char*>(r.data), size_t(r.length)) : "";
      while (!data.empty() && data.back() == '\0') data.pop_back();
      if (expected == model.end() ? result != -12 : (result != 1 || data != expected->second)) {
        Close(h);
        return ::testing::AssertionFailure() << "key " << id << ": " << result << " " << data;
      }
    }
    Close(h);
    return ::testing::AssertionSuccess();
  }

  void Sweep(int options) {
    const std::string base = Path("base");
    ASSERT_EQ(VelkFileCreate(service_, base.c_str(), 1, 40, 0, 0, "[0:1:6],[0:7:4]", unsigned(options), 1, 0), 1);
    Model start;
    {
      const int h = Open(base);
      for (int i = 0; i < kPreloaded; ++i) {
        ASSERT_EQ(Apply(h, Op{false, i, 1}), 1);
        start[Id(i)] = Record(i, 1);
      }
      Close(h);
    }
    const std::vector<uint8_t> image = ReadFileBytes(base, 0, 1 << 22);
    const std::string path = Path("swept");
    const std::vector<Op> ops = Workload();
    const FaultMode modes[] = {{Fault::kRead, EIO},      {Fault::kRead, 0},           {Fault::kWrite, EIO},
                          {Fault::kWrite, ENOSPC},  {Fault::kWrite, 0},          {Fault::kLock, EIO},
                          {Fault::kTruncate, EIO},  {Fault::kAllocate, ENOSPC}};
    int runs = 0, failures = 0;
    for (const FaultMode& mode : modes) {
      for (int n = 1;; n += n < 40 ? 1 : 3) {
        SCOPED_TRACE(::testing::Message() << "options " << options << " fault " << int(mode.kind) << " error "
                                          << mode.error << " n " << n);
        ASSERT_NO_FATAL_FAILURE(WriteImage(path, image));
        Model model = start;
        const int h = Open(path);
        ASSERT_GT(h, 0);
        FaultPlatform faults;
        bool met = false;
        {
          ScopedPlatform use(faults);
          Arm(faults, mode, n);
          for (const Op& op : ops) {
            int result = Apply(h, op);
            if (!met && faults.Fired()) {
              met = true;
              faults.Clear();
              if (result != 1) {
                ++failures;
                // The failed call changed nothing: the file verifies and the
                // key reads as before. Made again, the call works.
                EXPECT_TRUE(velk::keyed::VerifyKeyedFile(path).ok) << "after the failure";
                DataRef r{0, nullptr};
                const std::string id = Id(op.id);
                DataRef k{6, const_cast<char*>(id.data())};
                const int read = VelkKeyRead(h, &r, &k, 0, 1);
                std::string data = read == 1 ? std::string(static_cast<const char*>(r.data), size_t(r.length)) : "";
                while (!data.empty() && data.back() == '\0') data.pop_back();
                const auto before = model.find(id);
                EXPECT_EQ(read == 1 ? std::optional<std::string>(data) : std::nullopt,
                          before == model.end() ? std::nullopt : std::optional<std::string>(before->second))
                    << "the failed call " << result << " changed key " << id;
                result = Apply(h, op);
              }
            }
            ASSERT_EQ(result, 1) << "remove " << op.remove << " id " << op.id;
            if (op.remove) {
              model.erase(Id(op.id));
            } else {
              model[Id(op.id)] = Record(op.id, op.version);
            }
          }
          faults.Clear();
        }
        Close(h);
        ++runs;
        ASSERT_TRUE(Matches(path, model));
        if (!met) break;
      }
    }
    EXPECT_GT(failures, 50) << runs << " runs";
  }
};

// An indexed file: writes that grow it past gaps and rewrite records in it.
// A write that meets the fault leaves every record and the count as they
// were; made again it works.
TEST_P(FaultSweep, IndexedFile) {
  constexpr int kLength = 3000;  // a record spans pages
  const int numbers[] = {0, 3, 1, 9, 3, 10, 0, 14, 9, 12};
  auto record = [](int i, int version) {
    std::string r(kLength, char('a' + version % 26));
    r.replace(0, 8, Id(i) + "v" + char('0' + version % 10));
    return r;
  };
  const std::string path = Path("indexed");
  const FaultMode modes[] = {{Fault::kRead, EIO}, {Fault::kWrite, ENOSPC}, {Fault::kWrite, 0},
                        {Fault::kLock, EIO}, {Fault::kTruncate, EIO}};
  int failures = 0;
  for (const FaultMode& mode : modes) {
    for (int n = 1; n < 200; ++n) {
      SCOPED_TRACE(::testing::Message() << "fault " << int(mode.kind) << " error " << mode.error << " n " << n);
      ::unlink(path.c_str());
      ::unlink((path + ".vkj").c_str());
      ASSERT_EQ(VelkFileCreate(service_, path.c_str(), 2, kLength, 0, 0, nullptr, 0, 0, 0), 1);
      std::map<int, std::string> model;
      int count = 0;
      const int h = Open(path);
      ASSERT_GT(h, 0);
      // Every record below the count as the model says (zeros where only
      // growth wrote), and nothing at the count.
      auto matches = [&](int handle) {
        int onDisk = -1;
        EXPECT_EQ(VelkGetFileInfo(handle, 2, &onDisk), 1);
        if (onDisk != count) return ::testing::AssertionFailure() << "count " << onDisk << " not " << count;
        for (int i = 0; i <= count; ++i) {
          DataRef r{0, nullptr};
          const int result = VelkIndexRead(handle, &r, uint64_t(i), 1);
          const auto m = model.find(i);
          const std::string want = m != model.end() ? m->second : std::string(kLength, '\0');
          const std::string got = result == 1 ? std::string(static_cast<const char*>(r.data), size_t(r.length)) : "";
          if (i == count ? result != -3 : (result != 1 || got != want)) {
            return ::testing::AssertionFailure() << "record " << i << " reads " << result << " " << got.substr(0, 9);
          }
        }
        return ::testing::AssertionSuccess();
      };
      FaultPlatform faults;
      bool met = false;
      {
        ScopedPlatform use(faults);
        Arm(faults, mode, n);
        int version = 0;
        for (const int i : numbers) {
          const std::string data = record(i, ++version);
          DataRef r{kLength, const_cast<char*>(data.data())};
          int result = VelkIndexWrite(h, &r, uint64_t(i), 1);
          if (!met && faults.Fired()) {
            met = true;
            faults.Clear();
            if (result != 1) {
              ++failures;
              EXPECT_TRUE(matches(h)) << "after the failed write of " << i << ": " << result;
              result = VelkIndexWrite(h, &r, uint64_t(i), 1);
            }
          }
          ASSERT_EQ(result, 1) << "record " << i;
          model[i] = data;
          count = std::max(count, i + 1);
        }
        faults.Clear();
      }
      Close(h);
      const int again = Open(path);
      ASSERT_GT(again, 0);
      EXPECT_TRUE(matches(again));
      Close(again);
      if (!met) break;
    }
  }
  EXPECT_GT(failures, 20);
}

// A purge with library option 2 (cut on clear) that meets a fault: the file
// is the old one or the cleared one, sound either way, and the cut never
// comes before the cleared file is written.
TEST_P(FaultSweep, APurgeThatCutsTheFileIsWholeOrNothing) {
  ASSERT_EQ(VelkSetLibOption(service_, 2, 1), 1);
  for (const int options : {0, kMapBased}) {
    const std::string base = Path("purge-base");
    ASSERT_EQ(VelkFileCreate(service_, base.c_str(), 1, 40, 0, 0, "[\"Id\":0:1:6],[0:7:4]", unsigned(options), 1, 0),
              1);
    {
      const int h = Open(base);
      for (int i = 0; i < kPreloaded; ++i) ASSERT_EQ(Apply(h, Op{false, i, 1}), 1);
      Close(h);
    }
    const std::vector<uint8_t> image = ReadFileBytes(base, 0, 1 << 22);
    const std::string path = Path("purged");
    int failures = 0;
    for (const Fault kind : {Fault::kWrite, Fault::kTruncate, Fault::kRead}) {
      for (int n = 1; n < 100; ++n) {
        SCOPED_TRACE(::testing::Message() << "options " << options << " fault " << int(kind) << " n " << n);
        ASSERT_NO_FATAL_FAILURE(WriteImage(path, image));
        const int h = Open(path, kOpenExclusive);
        ASSERT_GT(h, 0);
        FaultPlatform faults;
        int result;
        {
          ScopedPlatform use(faults);
          Arm(faults, FaultMode{kind, EIO}, n);
          result = VelkPurge(h);
          faults.Clear();
        }
        const bool met = faults.Fired();
        Close(h);
        if (result != 1) ++failures;
        EXPECT_TRUE(velk::keyed::VerifyKeyedFile(path).ok) << "purge " << result;
        const int again = Open(path);
        ASSERT_GT(again, 0);
        int count = -1;
        EXPECT_EQ(VelkGetFileInfo(again, 2, &count), 1);
        EXPECT_EQ(count, result == 1 ? 0 : kPreloaded) << "purge " << result;
        Close(again);
        if (!met) break;
      }
    }
    EXPECT_GT(failures, 0);
    ASSERT_EQ(VelkErase(service_, base.c_str()), 1);
  }
}

TEST_P(FaultSweep, FixedRecordFile) { Sweep(0); }
TEST_P(FaultSweep, MapBasedFile) { Sweep(kMapBased); }

INSTANTIATE_TEST_SUITE_P(Modes, FaultSweep, ::testing::Values(0), ModeName);

}  // namespace
}  // namespace velk::testing
