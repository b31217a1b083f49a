// What a call that finds nothing leaves behind, through the C interface:
// for every kind of miss (not found, end of file, before the first entry)
// on keyed files of both layouts and on indexed files, the return code, the
// error the call ends with, the handle's position (what the next read
// returns, the current key, the current index) and whether the record lock
// taken before the miss is still held. A miss travels back as a value, not
// as a raised error, and must leave exactly what a raised error leaves.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/service_record.h"
#include "keyed/read_fixtures.h"
#include "tests/core/local_file_support.h"
#include "tests/core/test_support.h"
#include "velk.h"

namespace {

using namespace velk::keyed::testing;

// Key 0 is bytes 0..3, key 1 bytes 4..7. Key 0 order: A100 B200 C300 D400
// E500 F600 G700 H800; key 1 order: S080 T070 U060 V050 W040 X030 Y020 Z010.
const std::vector<std::string> kData = {"B200Z010 rec0", "A100Y020 rec1", "D400X030 rec2", "C300W040 rec3",
                                        "E500V050 rec4", "F600U060 rec5", "H800T070 rec6", "G700S080 rec7"};

constexpr int kPlain = 0, kNoLock = 1, kReadLock = 2, kFind = 4;
constexpr int kNotFound = -12, kEnd = -3;
constexpr int64_t kUnchanged = -100;

std::string Text(const DataRef& r) { return std::string(static_cast<const char*>(r.data), size_t(r.length)); }

// One handle under test and a second handle of the same service that probes
// the first one's record lock.
struct Handles {
  int h = 0, other = 0;

  std::string Outcome(int result, const DataRef& r) const {
    return result == 1 ? Text(r) : "error " + std::to_string(result);
  }
  int KeyRead(const std::string& key, int keyNumber, int mode, int handle = 0) const {
    DataRef r{0, nullptr};
    DataRef k{int32_t(key.size()), const_cast<char*>(key.data())};
    return VelkKeyRead(handle == 0 ? h : handle, &r, &k, keyNumber, mode);
  }
  std::string Read(int mode = kPlain) const {
    DataRef r{0, nullptr};
    const int result = VelkRead(h, &r, mode);
    return Outcome(result, r);
  }
  std::string CurrentKey(int keyNumber) const {
    char buffer[32] = {};
    DataRef k{int32_t(sizeof buffer), buffer};
    const int result = VelkGetKey(h, &k, keyNumber, 1);
    return result == 1 ? std::string(buffer, size_t(k.length)) : "error " + std::to_string(result);
  }
  int64_t Position() const {
    int64_t position = -1;
    EXPECT_EQ(VelkGetPosition(h, &position), 1);
    return position;
  }
};

struct MissCase {
  const char* name;
  std::function<void(const Handles&)> before;  // positions the handle
  std::function<int(const Handles&)> miss;     // the call that finds nothing
  int code;
  std::string next;       // what VelkRead (plain) returns right after
  std::string lockProbe;  // a key 0 value whose record lock is probed
  bool lockHeld;          // the probe finds that record locked by the handle
  int64_t position = kUnchanged;  // VelkGetPosition after the miss
};

// The error the call ended with as the service records it, and as the error
// call reports it from the code.
void ExpectCallError(int service, int code) {
  const velk::ServiceRecord* record = velk::testing::RecordOf(service);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->callError, ~code);
  EXPECT_FALSE(record->inCall);
  char text[128];
  size_t size = sizeof text;
  EXPECT_EQ(VelkGetError(code, text, &size), ~code);
}

void RunCase(const MissCase& c, int service, const Handles& handles) {
  SCOPED_TRACE(c.name);
  c.before(handles);
  const int64_t positionBefore = handles.Position();
  EXPECT_EQ(c.miss(handles), c.code);
  ExpectCallError(service, c.code);
  EXPECT_EQ(handles.Position(), c.position == kUnchanged ? positionBefore : c.position);
  if (!c.lockProbe.empty()) {
    EXPECT_EQ(handles.KeyRead(c.lockProbe, 0, kPlain, handles.other), c.lockHeld ? -1 : 1);
  }
  EXPECT_EQ(handles.Read(), c.next);
}

// The position calls, whose results do not matter after a miss.
int NextPosition(const Handles& t) {
  int64_t position = 0;
  return VelkGetNextPosition(t.h, 0, &position);
}
int RecordNumber(const Handles& t) {
  int number = 0;
  return VelkGetRecordNumber(t.h, &number, 0);
}

std::vector<MissCase> KeyedCases() {
  auto lockB200 = [](const Handles& t) { EXPECT_EQ(t.KeyRead("B200", 0, kReadLock), 1); };
  auto keyRead = [](std::string key, int keyNumber, int mode) {
    return [=](const Handles& t) { return t.KeyRead(key, keyNumber, mode); };
  };
  auto read = [](int mode) {
    return [=](const Handles& t) {
      DataRef r{0, nullptr};
      return VelkRead(t.h, &r, mode);
    };
  };
  auto atH800 = [](const Handles& t) { EXPECT_EQ(t.KeyRead("H800", 0, kPlain), 1); };
  return {
      // A keyed read that misses moves to the place of the missing key,
      // except a find; either way the lock taken before is released.
      {"key read, plain", lockB200, keyRead("C350", 0, kPlain), kNotFound, kData[2], "B200", false},
      {"key read, no lock", lockB200, keyRead("C350", 0, kNoLock), kNotFound, kData[2], "B200", false},
      {"key read, read and lock", lockB200, keyRead("C350", 0, kReadLock), kNotFound, kData[2], "B200", false},
      {"key read, find", lockB200, keyRead("C350", 0, kFind), kNotFound, kData[3], "B200", false},
      {"key read past the last key", lockB200, keyRead("H900", 0, kPlain), kNotFound, "error -3", "B200", false},
      {"key read, alternate key", lockB200, keyRead("W045", 1, kPlain), kNotFound, kData[2], "B200", false},
      // Sequential reads at the end stay at the end.
      {"read at the end, plain", atH800, read(kPlain), kEnd, "error -3", "H800", false},
      {"read at the end, read and lock", atH800, read(kReadLock), kEnd, "error -3", "H800", false},
      {"read at the end, no lock", atH800, read(kNoLock), kEnd, "error -3", "H800", false},
      {"read at the end of the alternate key", [](const Handles& t) { EXPECT_EQ(t.KeyRead("Z010", 1, kPlain), 1); },
       read(kNoLock), kEnd, "error -3", "", false},
      // An ordinal beyond the last record; the handle stays where it was.
      {"record read beyond the last", lockB200,
       [](const Handles& t) {
         DataRef r{0, nullptr};
         return VelkRecordRead(t.h, &r, 9, 0, kReadLock);
       },
       kEnd, kData[3], "B200", false},
      // A record number that names no record leaves the lock and the
      // position alone (the next read returns the locked record again); the
      // index becomes the handle's current index.
      {"index read of no record", lockB200,
       [](const Handles& t) {
         DataRef r{0, nullptr};
         return VelkIndexRead(t.h, &r, 0x7FFFFFFF, kPlain);
       },
       kNotFound, kData[0], "B200", true, 0x7FFFFFFF},
      // Before the first entry: a step off the start sets the at-end mark.
      {"read before the first entry",
       [](const Handles& t) {
         EXPECT_EQ(t.KeyRead("B200", 0, kPlain), 1);
         EXPECT_EQ(VelkExecuteDirection(t.h, -5), 1);
       },
       read(kPlain), kEnd, "error -3", "", false},
      {"previous key at the first entry",
       [](const Handles& t) { EXPECT_EQ(t.KeyRead("A100", 0, kPlain), 1); },
       [](const Handles& t) {
         char buffer[16];
         DataRef k{16, buffer};
         return VelkGetKey(t.h, &k, 0, 3);
       },
       kEnd, kData[0], "", false},
      {"two ahead at the last entry but one", [](const Handles& t) { EXPECT_EQ(t.KeyRead("G700", 0, kPlain), 1); },
       [](const Handles& t) {
         char buffer[16];
         DataRef k{16, buffer};
         return VelkGetKey(t.h, &k, 0, 4);
       },
       kEnd, kData[6], "", false},
      {"current key before any read", [](const Handles&) {},
       [](const Handles& t) {
         char buffer[16];
         DataRef k{16, buffer};
         return VelkGetKey(t.h, &k, 0, 1);
       },
       kNotFound, kData[1], "", false},
      // The position calls: a key seek moves like a keyed read; the others
      // move nothing and keep the lock.
      {"key seek", lockB200,
       [](const Handles& t) {
         const std::string key = "C350";
         DataRef k{4, const_cast<char*>(key.data())};
         return VelkKeySeek(t.h, &k, 0);
       },
       kNotFound, kData[2], "B200", false},
      {"key position", lockB200,
       [](const Handles& t) {
         const std::string key = "C350";
         DataRef k{4, const_cast<char*>(key.data())};
         int64_t position = 0;
         return VelkGetKeyPosition(t.h, &k, 0, &position);
       },
       kNotFound, kData[0], "B200", true},
      {"next position at the end", atH800, NextPosition, kEnd, "error -3", "", false},
      {"record number at the end", atH800, RecordNumber, kEnd, "error -3", "", false},
  };
}

// The standard records in a keyed file of the layout under test.
class KeyedMisses : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_EQ(VelkLibInit(0), 1);
    service_ = velk::testing::CreateLocalService();
    FileSpec spec = StandardSpec(GetParam());
    spec.selfDescribing = true;
    FileImage image(spec);
    PutStandardRecords(image, kData, GetParam());
    image.Write(path_);
  }
  void TearDown() override {
    EXPECT_EQ(VelkDestroyService(service_), 1);
    EXPECT_EQ(VelkLibShutDown(), 1);
  }
  int Open() {
    int handle = 0;
    EXPECT_GE(VelkOpen(service_, &handle, path_.c_str(), 0, nullptr, nullptr, 0), 0);
    return handle;
  }

  TempDir dir_;
  std::string path_ = dir_.File("records");
  int service_ = 0;
};

TEST_P(KeyedMisses, LeaveWhatARaisedErrorLeaves) {
  for (const MissCase& c : KeyedCases()) {
    const Handles handles{Open(), Open()};
    RunCase(c, service_, handles);
    EXPECT_EQ(VelkClose(handles.other), 1);
    EXPECT_EQ(VelkClose(handles.h), 1);
  }
}

// The current key after a keyed read that misses is the key searched for,
// so that the key call reports where the handle stands.
TEST_P(KeyedMisses, AMissedKeyBecomesTheCurrentKeyUnlessFound) {
  const Handles t{Open()};
  EXPECT_EQ(t.KeyRead("B200", 0, kPlain), 1);
  EXPECT_EQ(t.KeyRead("C350", 0, kFind), kNotFound);
  EXPECT_EQ(t.CurrentKey(0), "B200");
  EXPECT_EQ(t.KeyRead("C350", 0, kPlain), kNotFound);
  EXPECT_EQ(t.CurrentKey(0), "C350");
  EXPECT_EQ(VelkClose(t.h), 1);
}

INSTANTIATE_TEST_SUITE_P(Layouts, KeyedMisses, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "MapBased" : "FixedRecord"; });

// Indexed files: 4 records of 4 bytes under a limit of 6 records.
TEST(IndexedMisses, LeaveWhatARaisedErrorLeaves) {
  ASSERT_EQ(VelkLibInit(0), 1);
  const int service = velk::testing::CreateLocalService();
  TempDir dir;
  const std::string path = dir.File("STOCK");
  velk::testing::MakeIndexedFile(path, 4, 6, 4);
  auto bytes = [](int n) { return std::string(4, char(n)); };
  auto seekTo = [](int64_t position) {
    return [=](const Handles& t) { EXPECT_EQ(VelkPositionSeek(t.h, uint64_t(position)), 1); };
  };
  // An index read at the limit misses and leaves the index there.
  auto indexAtLimit = [](const Handles& t) {
    DataRef r{0, nullptr};
    EXPECT_EQ(VelkIndexRead(t.h, &r, 6, kPlain), kEnd);
  };
  const std::vector<MissCase> cases = {
      {"read at the end", seekTo(3),
       [](const Handles& t) {
         DataRef r{0, nullptr};
         EXPECT_EQ(VelkRead(t.h, &r, kPlain), 1);
         return VelkRead(t.h, &r, kPlain);
       },
       kEnd, "error -3", "", false, 4},
      {"index read at the end", seekTo(0),
       [](const Handles& t) {
         DataRef r{0, nullptr};
         return VelkIndexRead(t.h, &r, 4, kReadLock);
       },
       kEnd, "error -3", "", false, 4},
      {"record read beyond the limit", seekTo(1),
       [](const Handles& t) {
         DataRef r{0, nullptr};
         return VelkRecordRead(t.h, &r, 7, 0, kPlain);
       },
       kEnd, bytes(2), "", false},
      {"position seek beyond the limit", seekTo(2),
       [](const Handles& t) { return VelkPositionSeek(t.h, 6); }, kEnd, bytes(3), "", false},
      {"next position at the limit", indexAtLimit, NextPosition, kEnd, "error -3", "", false},
      {"record number at the limit", indexAtLimit, RecordNumber, kEnd, "error -3", "", false},
  };
  for (const MissCase& c : cases) {
    Handles handles;
    ASSERT_GE(VelkOpen(service, &handles.h, path.c_str(), 0, nullptr, nullptr, 0), 0);
    RunCase(c, service, handles);
    EXPECT_EQ(VelkClose(handles.h), 1);
  }
  EXPECT_EQ(VelkDestroyService(service), 1);
  EXPECT_EQ(VelkLibShutDown(), 1);
}

}  // namespace
