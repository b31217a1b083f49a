// Reads of files damaged byte by byte: every read call either succeeds or
// raises the number of a missing record, an early end or a damaged file;
// none crashes, reads outside its buffers (the sanitizers watch) or loops.
#include <gtest/gtest.h>

#include <set>

#include "keyed/read_fixtures.h"
#include "keyed/record_access.h"

namespace velk::keyed {
namespace {

using namespace testing;

const std::vector<std::string> kData = {"B200Z010 rec0", "A100Y020 rec1", "D400X030 rec2", "C300W040 rec3",
                                        "E500V050 rec4", "F600U060 rec5", "H800T070 rec6", "G700S080 rec7"};

// Runs every kind of read once and collects the error numbers they raise
// (-1 for a read that succeeded).
void ReadEverything(OpenFile& open, std::set<int>& outcomes) {
  store::FileControl& f = open.file();
  auto attempt = [&](const std::function<void()>& body) { outcomes.insert(ErrorOf(body)); };
  for (int key : {0, 1}) {
    store::Channel& c = open.AddHandle(1);
    c.currentKey = uint8_t(key);
    for (int i = 0; i < 12; ++i) {
      const int r = ErrorOf([&] { Got(ReadNextRecord(f, c, 0)); });
      outcomes.insert(r);
      if (r != -1) break;
    }
    for (int which = 0; which <= 5; ++which) attempt([&] { Got(KeyOfHandle(f, c, key, which)); });
    for (int n : {1, 5, 9}) attempt([&] { Got(ReadRecordByOrdinal(f, c, n, key, 0)); });
    attempt([&] { Got(OrdinalOfNextRecord(f, c, key)); });
    attempt([&] { MoveAlongCurrentKey(f, c, 4); });
    attempt([&] { MoveAlongCurrentKey(f, c, -4); });
  }
  store::Channel& c = open.AddHandle(2);
  for (const std::string& d : {kData[1], kData[3], kData[6]}) {
    const Bytes key(d.begin(), d.begin() + 4);
    attempt([&] { Got(ReadRecordByKey(f, c, key, 0, 2)); });
    attempt([&] { Got(RecordNumberOfKey(f, c, key, 0)); });
  }
  for (int i = 0; i < 40; ++i) {
    int64_t n = 0;
    const int r = ErrorOf([&] { n = Got(NextRecordNumber(f, c, kStorageOrder)); });
    outcomes.insert(r);
    if (r != -1) break;
    attempt([&] { Got(ReadRecordByIndex(f, c, uint32_t(n), 0)); });
  }
}

class DamagedReadTest : public ::testing::TestWithParam<bool> {};

TEST_P(DamagedReadTest, EachDamagedByteIsSurvived) {
  FileImage image(StandardSpec(GetParam()));
  PutStandardRecords(image, kData, GetParam());
  const Bytes sound = image.bytes();
  TempDir dir;
  const std::string path = dir.File("damaged");
  size_t runs = 0;
  std::set<int> outcomes;
  for (size_t at = 512; at < sound.size(); ++at) {
    // Block headers, slot tables and the first entries of every block; a
    // sample of the rest.
    const size_t inBlock = (at - 512) % 1024;
    if (inBlock >= 32 && at % 23 != 0) continue;
    for (uint8_t value : {uint8_t(0x00), uint8_t(0xFF), uint8_t(sound[at] ^ 0x81)}) {
      if (value == sound[at]) continue;
      image.bytes() = sound;
      image.bytes()[at] = value;
      image.Write(path);
      OpenFile open(path);
      open.handle().separator = -1;
      ReadEverything(open, outcomes);
      ++runs;
    }
  }
  EXPECT_GT(runs, 500u);
  // Damage shows as a missing record, an early end, or one of the numbers of
  // a damaged keyed file; never as an internal logic error or anything else.
  bool damageReported = false;
  for (int outcome : outcomes) {
    const bool damage = outcome >= 105 && outcome <= 117;
    damageReported = damageReported || damage;
    EXPECT_TRUE(outcome == -1 || outcome == kErrEndOfFile || outcome == kErrNotFound || damage) << outcome;
  }
  EXPECT_TRUE(damageReported);
}

INSTANTIATE_TEST_SUITE_P(Layouts, DamagedReadTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "MapBased" : "FixedRecord"; });

}  // namespace
}  // namespace velk::keyed
