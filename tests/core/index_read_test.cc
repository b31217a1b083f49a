// Reading a keyed file by record number: exactly the numbers of live records
// read back, each with its own data; every other number up to past the end
// of the file (slots under key blocks, freed slots, slots beyond the end) is
// error 11, in both layouts.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "tests/core/keyed_call_support.h"
#include "velk.h"

namespace velk::testing {
namespace {

constexpr int kMapBased = 0x02;
constexpr int kRecords = 1200;

class IndexRead : public KeyedCallTest {};

TEST_P(IndexRead, OnlyTheNumbersOfLiveRecordsRead) {
  for (int options : {0, kMapBased}) {
    SCOPED_TRACE(options);
    const std::string path = Path(options ? "mapped" : "fixed");
    // Short records and a long key: many key blocks between the slots.
    ASSERT_EQ(VelkFileCreate(service_, path.c_str(), 1, 12, 0, 0, "[0:1:8],[0:9:4]", unsigned(options), 1, 0), 1);
    const int h = Open(path);
    ASSERT_GT(h, 0);
    std::map<int64_t, std::string> live;  // record number -> data
    for (int i = 0; i < kRecords; ++i) {
      char data[16];
      std::snprintf(data, sizeof data, "%08d%04d", (i * 7919) % 100000, i % 10000);
      DataRef r{12, data};
      ASSERT_EQ(VelkWrite(h, &r, 0), 1);
    }
    // Every third record removed again, leaving freed slots.
    for (int i = 0; i < kRecords; i += 3) {
      char key[16];
      std::snprintf(key, sizeof key, "%08d", (i * 7919) % 100000);
      DataRef k{8, key};
      ASSERT_EQ(VelkKeyRemove(h, &k), 1);
    }
    for (int i = 1; i < kRecords; ++i) {
      if (i % 3 == 0) continue;
      char data[16];
      std::snprintf(data, sizeof data, "%08d%04d", (i * 7919) % 100000, i % 10000);
      DataRef k{8, data};
      int64_t number = -1;
      ASSERT_EQ(VelkGetKeyPosition(h, &k, 0, &number), 1);
      live[number] = std::string(data, 12);
    }
    const int64_t end = live.rbegin()->first + 200;
    int wrong = 0;
    for (int64_t n = 0; n <= end; ++n) {
      DataRef r{0, nullptr};
      const int result = VelkIndexRead(h, &r, uint64_t(n), 1);
      auto found = live.find(n);
      if (found == live.end()) {
        if (result != -12) ++wrong;
        EXPECT_EQ(result, -12) << "number " << n;
      } else {
        ASSERT_EQ(result, 1) << "number " << n;
        EXPECT_EQ(std::string(static_cast<const char*>(r.data), size_t(r.length)), found->second);
      }
      if (wrong > 5) break;
    }
    Close(h);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, IndexRead, ::testing::Values(0), ModeName);

}  // namespace
}  // namespace velk::testing
