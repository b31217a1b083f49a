// The record access calls through the C interface on local keyed files of
// both layouts, built byte by byte and opened with VelkOpen: the calls'
// checks, their dispatch, their results and the result memory rule.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "keyed/read_fixtures.h"
#include "keyed/record_image.h"
#include "tests/core/test_support.h"
#include "velk.h"

namespace {

using namespace velk::keyed::testing;

const std::vector<std::string> kData = {"B200Z010 rec0", "A100Y020 rec1", "D400X030 rec2", "C300W040 rec3",
                                        "E500V050 rec4", "F600U060 rec5", "H800T070 rec6", "G700S080 rec7"};
const std::vector<int> kOrder0 = {1, 0, 3, 2, 4, 5, 7, 6};

std::string Str(const DataRef& r) { return std::string(static_cast<const char*>(r.data), size_t(r.length)); }

// A file whose records come back with their stored length (fields carry
// their lengths: separator -1).
FileSpec ReadSpec(bool mapBased) {
  FileSpec spec = StandardSpec(mapBased);
  spec.selfDescribing = true;
  return spec;
}

int Open(int service, const std::string& path) {
  int handle = 0;
  EXPECT_GE(VelkOpen(service, &handle, path.c_str(), 0, nullptr, nullptr, 0), 0);
  return handle;
}

// A key structure over `s`, which must outlive it.
DataRef KeyRef(const std::string& s) { return DataRef{int32_t(s.size()), const_cast<char*>(s.data())}; }

class AccessCalls : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_EQ(VelkLibInit(0), 1);
    service_ = velk::testing::CreateLocalService();
    FileImage image(ReadSpec(GetParam()));
    layout_ = PutStandardRecords(image, kData, GetParam());
    image.Write(dir_.File("records"));
    handle_ = Open(service_, dir_.File("records"));
    // Record numbers as the layout makes them (B = 1024, P = 23).
    for (uint32_t address : layout_.addresses) {
      numbers_.push_back(GetParam() ? int64_t(address) - 512 : (int64_t(address) - 1536) / 23);
    }
  }
  void TearDown() override {
    EXPECT_EQ(VelkClose(handle_), 1);
    EXPECT_EQ(VelkDestroyService(service_), 1);
    EXPECT_EQ(VelkLibShutDown(), 1);
  }
  int64_t NumberOf(int i) { return numbers_[size_t(i)]; }
  std::string Read(int mode = 0) {
    DataRef r{0, nullptr};
    const int result = VelkRead(handle_, &r, mode);
    return result == 1 ? Str(r) : "error " + std::to_string(result);
  }
  std::string KeyRead(const std::string& key, int keyNumber, int mode = 0) {
    DataRef r{0, nullptr};
    DataRef k = KeyRef(key);
    const int result = VelkKeyRead(handle_, &r, &k, keyNumber, mode);
    return result == 1 ? Str(r) : "error " + std::to_string(result);
  }
  std::string GetKey(int keyNumber, int which, int capacity = 32) {
    char buffer[64] = {};
    DataRef k{capacity, buffer};
    const int result = VelkGetKey(handle_, &k, keyNumber, which);
    return result == 1 ? std::string(buffer, size_t(k.length)) : "error " + std::to_string(result);
  }

  TempDir dir_;
  int service_ = 0, handle_ = 0;
  StandardFile layout_;
  std::vector<int64_t> numbers_;
};

TEST_P(AccessCalls, ReadModesAndTheirPositionEffects) {
  for (int i : kOrder0) EXPECT_EQ(Read(), kData[size_t(i)]);
  EXPECT_EQ(Read(), "error -3");
  // A keyed read of a missing key, then a sequential read: the next greater key.
  EXPECT_EQ(KeyRead("C350", 0), "error -12");
  EXPECT_EQ(Read(), kData[2]);
  // The same as a find: the record after the one read before.
  EXPECT_EQ(KeyRead("B200", 0), kData[0]);
  EXPECT_EQ(KeyRead("C350", 0, 4), "error -12");
  EXPECT_EQ(Read(), kData[3]);
  // Read and lock, then a sequential read: the same record again.
  EXPECT_EQ(KeyRead("E500", 0, 2), kData[4]);
  EXPECT_EQ(Read(1), kData[4]);  // a read that does not lock releases the lock
  EXPECT_EQ(Read(), kData[5]);
  // Key number -1 is the current key; the alternate key becomes current.
  EXPECT_EQ(KeyRead("W040", 1), kData[3]);
  EXPECT_EQ(KeyRead("X030", -1), kData[2]);
  EXPECT_EQ(Read(), kData[1]);
  EXPECT_EQ(VelkRead(handle_, nullptr, 0), -196);
  DataRef r{0, nullptr};
  EXPECT_EQ(VelkRead(handle_, &r, 4), -196);
  DataRef missing{4, nullptr};
  EXPECT_EQ(VelkKeyRead(handle_, &r, &missing, 0, 0), -196);
  EXPECT_EQ(KeyRead("C30000", 0), "error -47");
  EXPECT_EQ(KeyRead("C300", 5), "error -81");
  // Storage order (-2) has no key to look a value up in; nor has -3.
  EXPECT_EQ(KeyRead("C300", -2), "error -81");
  EXPECT_EQ(KeyRead("C300", -3), "error -81");
}

TEST_P(AccessCalls, ResultsStayUntilTheNextCall) {
  DataRef first{0, nullptr}, second{0, nullptr};
  ASSERT_EQ(VelkRead(handle_, &first, 0), 1);
  const std::string copy = Str(first);
  EXPECT_EQ(copy, kData[1]);
  ASSERT_EQ(VelkRead(handle_, &second, 0), 1);
  EXPECT_EQ(Str(second), kData[0]);
  // A failed call leaves the caller's structure as it was.
  DataRef untouched{7, &untouched};
  EXPECT_EQ(VelkIndexRead(handle_, &untouched, 0x7FFFFFFF, 0), -12);
  EXPECT_EQ(untouched.length, 7);
  EXPECT_EQ(untouched.data, &untouched);
}

TEST_P(AccessCalls, GetKeyKindsAndTheBufferRule) {
  EXPECT_EQ(GetKey(0, 1), "error -12");
  EXPECT_EQ(KeyRead("C300", 0), kData[3]);
  EXPECT_EQ(GetKey(0, 0), "A100");
  EXPECT_EQ(GetKey(0, 1), "C300");
  EXPECT_EQ(GetKey(0, 2), "D400");
  EXPECT_EQ(GetKey(0, 3), "B200");
  EXPECT_EQ(GetKey(0, 4), "E500");
  EXPECT_EQ(GetKey(0, 5), "H800");
  EXPECT_EQ(GetKey(1, 1), "W040");
  EXPECT_EQ(GetKey(0, 6), "error -100");
  EXPECT_EQ(GetKey(0, -1), "error -100");
  // A buffer too small: -47 and the needed length; then with room.
  char small[8] = {};
  DataRef k{3, small};
  EXPECT_EQ(VelkGetKey(handle_, &k, 0, 1), -47);
  EXPECT_EQ(k.length, 4);
  k.length = 4;
  EXPECT_EQ(VelkGetKey(handle_, &k, 0, 1), 1);
  EXPECT_EQ(std::string(small, 4), "C300");
  DataRef noData{4, nullptr};
  EXPECT_EQ(VelkGetKey(handle_, &noData, 0, 1), -196);
}

TEST_P(AccessCalls, RecordNumbersAndPositionsAgreeBothWays) {
  for (int i = 0; i < int(kData.size()); ++i) {
    SCOPED_TRACE(i);
    DataRef r{0, nullptr};
    ASSERT_EQ(VelkIndexRead(handle_, &r, uint64_t(NumberOf(i)), 0), 1);
    EXPECT_EQ(Str(r), kData[size_t(i)]);
    int64_t position = -1;
    EXPECT_EQ(VelkGetPosition(handle_, &position), 1);
    EXPECT_EQ(position, NumberOf(i));
    const std::string key = kData[size_t(i)].substr(0, 4);
    DataRef k = KeyRef(key);
    EXPECT_EQ(VelkGetKeyPosition(handle_, &k, 0, &position), 1);
    EXPECT_EQ(position, NumberOf(i));
  }
  // The next sequential read's record number, without reading it.
  EXPECT_EQ(KeyRead("C300", 0), kData[3]);
  int64_t next = 0;
  EXPECT_EQ(VelkGetNextPosition(handle_, 0, &next), 1);
  EXPECT_EQ(next, NumberOf(2));
  EXPECT_EQ(Read(), kData[2]);
  // The n-th record, then its place: n.
  DataRef r{0, nullptr};
  EXPECT_EQ(VelkRecordRead(handle_, &r, 3, 0, 0), 1);
  EXPECT_EQ(Str(r), kData[3]);
  int number = 0;
  EXPECT_EQ(VelkGetRecordNumber(handle_, &number, 0), 1);
  EXPECT_EQ(number, 3);
  EXPECT_EQ(VelkRecordRead(handle_, &r, 0, 0, 0), -42);
  EXPECT_EQ(VelkRecordRead(handle_, &r, 1, 2, 0), -81);
  EXPECT_EQ(VelkIndexRead(handle_, &r, 2147483648ull, 0), -42);
  EXPECT_EQ(VelkPositionSeek(handle_, 2147483648ull), -42);
  EXPECT_EQ(VelkPositionSeek(handle_, 4), 1);
  // Seeking a key positions without returning the record.
  const std::string f600 = "F600";
  DataRef k = KeyRef(f600);
  EXPECT_EQ(VelkKeySeek(handle_, &k, 0), 1);
  EXPECT_EQ(Read(), kData[7]);
}

TEST_P(AccessCalls, StorageOrderThroughPositionsAndIndexReads) {
  std::vector<std::string> seen;
  for (int guard = 0; guard < 20; ++guard) {
    int64_t n = 0;
    const int result = VelkGetNextPosition(handle_, -2, &n);
    if (result != 1) {
      EXPECT_EQ(result, -3);
      break;
    }
    DataRef r{0, nullptr};
    ASSERT_EQ(VelkIndexRead(handle_, &r, uint64_t(n), 0), 1);
    seen.push_back(Str(r));
  }
  EXPECT_EQ(seen, kData);
}

INSTANTIATE_TEST_SUITE_P(Layouts, AccessCalls, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "MapBased" : "FixedRecord"; });

// Calls that need keys refuse an indexed file with 13 (the indexed record
// calls are tested in indexed_calls_test.cc).
TEST(AccessCallsOnIndexedFiles, KeyCallsRefuse) {
  ASSERT_EQ(VelkLibInit(0), 1);
  const int service = velk::testing::CreateLocalService();
  velk::store::FileControl* file = velk::testing::PlantFile("indexed");
  file->fileType = velk::store::kKindIndexed;
  const int handle = velk::testing::PlantHandle(4, service, file);
  char bytes[8] = {};
  DataRef ref{4, bytes};
  int64_t position = 0;
  EXPECT_EQ(VelkKeyRead(handle, &ref, &ref, 0, 0), -14);
  EXPECT_EQ(VelkKeySeek(handle, &ref, 0), -14);
  EXPECT_EQ(VelkGetKey(handle, &ref, 0, 0), -14);
  EXPECT_EQ(VelkGetKeyPosition(handle, &ref, 0, &position), -14);
  EXPECT_EQ(VelkGetKey(handle, &ref, 0, 6), -100);
  EXPECT_EQ(VelkGetPosition(handle, &position), 1);
  EXPECT_EQ(VelkDestroyService(service), 1);
  EXPECT_EQ(VelkLibShutDown(), 1);
}

TEST(AccessCallsOnLongRecords, KeyedReadJoinsThePieces) {
  ASSERT_EQ(VelkLibInit(0), 1);
  const int service = velk::testing::CreateLocalService();
  TempDir dir;
  FileSpec spec;
  spec.mapBased = true;
  spec.selfDescribing = true;
  spec.recordLength = 10;
  spec.extraFlags = velk::keyed::kExtraLongRecords;
  spec.keyItems = Items({{.key = 0, .offset = 0, .length = 4}});
  FileImage image(spec);
  Bytes piece = Image({}, Text("ABCDEFGHIJ"), 0), last = Image({}, Text("klmno"), 0);
  piece[0] = last[0] = 0x80;
  image.PutRecordBlock(1536, {image.Stored(Image({}, Text("BBBB456789"), 0), 2560 | 2)});
  image.PutRecordBlock(2560, {last, image.Stored(piece, 2560 | 1)});
  image.PutKeyBlock(3584, 4, {Leaf(Value(4, Text("BBBB")), 1536 | 1), Entry{0, EndValue(4)}});
  image.SetRoot(0, 3584);
  image.Write(dir.File("long"));
  const int handle = Open(service, dir.File("long"));
  DataRef r{0, nullptr};
  const std::string bbbb = "BBBB";
  DataRef k = KeyRef(bbbb);
  EXPECT_EQ(VelkKeyRead(handle, &r, &k, 0, 0), 1);
  EXPECT_EQ(Str(r), "BBBB456789ABCDEFGHIJklmno");
  EXPECT_EQ(VelkRead(handle, &r, 0), -3);
  EXPECT_EQ(VelkDestroyService(service), 1);
  EXPECT_EQ(VelkLibShutDown(), 1);
}

}  // namespace
