// The record update calls through the C interface, locally and through
// velk-server over TCP and TLS: the replace rule, read-only handles, record
// lengths, argument ranges, indexed files, the string chain of VelkFlush,
// and every write and remove call on both layouts, each file checked by the
// verifier.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "verify/file_verifier.h"
#include "tests/core/keyed_call_support.h"
#include "velk.h"

namespace velk::testing {
namespace {

constexpr int kRecordLength = 30;
constexpr int kMapBased = 0x02;
constexpr int kLongRecords = 0x04;

// A caller's bytes; the string must outlive the reference.
DataRef Ref(const std::string& s) { return DataRef{int32_t(s.size()), const_cast<char*>(s.data())}; }
// Without this overload a temporary string would bind to the const reference above, and the
// DataRef would point at freed bytes once the statement ended. Now such a call does not compile.
DataRef Ref(std::string&&) = delete;
// The length leaves out the terminating zero, so a literal gives exactly its visible characters.
DataRef Ref(const char* s) { return DataRef{int32_t(std::strlen(s)), const_cast<char*>(s)}; }

// id (key 0, 6 bytes) and name (key 1, 8 bytes).
std::string Rec(const std::string& id, const std::string& name, const std::string& rest = "") {
  // Nothing is padded here, so callers must pass an id of 6 and a name of 8 bytes, as in "alpha
  // ", or the keys would lie over the wrong bytes.
  return id + name + rest;
}

class UpdateCalls : public KeyedCallTest {
 protected:
  // A keyed file whose key 0 lies in the data (`outsideKey` 0) or is kept
  // outside it.
  std::string Make(const std::string& name, int options = 0, int outsideKey = 0) {
    const std::string path = Path(name);
    // With the key in the data, key 1 starts at byte 7, right behind the 6-byte id. With the key
    // outside, the data begins with the name, so key 1 starts at byte 1.
    const char* text = outsideKey ? "6,[0:1:8]" : "[0:1:6],[0:7:8]";
    EXPECT_EQ(VelkFileCreate(service_, path.c_str(), 1, kRecordLength, unsigned(outsideKey), 0, text,
                             unsigned(options), 1, 0),
              1);
    return path;
  }
  // The record with key `key` in key `keyNumber`, without trailing zero
  // bytes, or "error n".
  std::string Read(int handle, const std::string& key, int keyNumber = 0) {
    DataRef r{0, nullptr};
    DataRef k = Ref(key);
    // A successful read also puts the handle on the record found, which the calls without a key or
    // index then work on.
    const int result = VelkKeyRead(handle, &r, &k, keyNumber, 0);
    if (result != 1) return "error " + std::to_string(result);
    // The bytes are copied at once, so the result does not depend on how long the memory behind
    // the reference stays valid.
    std::string s(static_cast<const char*>(r.data), size_t(r.length));
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
  }
  // By default a record with the same key is replaced; passing 0 allows inserting only.
  int Write(int handle, const std::string& data, int replace = 1) {
    DataRef r = Ref(data);
    return VelkWrite(handle, &r, replace);
  }
  int64_t NumberOf(int handle, const std::string& key) {
    DataRef k = Ref(key);
    // Starts at -1 so that a failed lookup cannot pass for the position of a record.
    int64_t position = -1;
    EXPECT_EQ(VelkGetKeyPosition(handle, &k, 0, &position), 1) << key;
    return position;
  }
  std::vector<uint8_t> Bytes(const std::string& path) { return ReadFileBytes(path, 0, 1 << 20); }
  ::testing::AssertionResult Verified(const std::string& path) {
    const velk::keyed::VerifyReport report = velk::keyed::VerifyKeyedFile(Real(path));
    if (report.ok) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    // The problems found by the verifier go into the test message, one to a line.
    for (const std::string& p : report.problems) failure << "\n  " << p;
    return failure;
  }
};

TEST_P(UpdateCalls, AnInsertOnlyWriteOfAnExistingKeyIsRefusedAndTheFileUnchanged) {
  const std::string path = Make("file");
  const int h = Open(path);
  ASSERT_EQ(Write(h, Rec("000001", "alpha   ")), 1);
  const std::vector<uint8_t> before = Bytes(path);
  // The same code, -12, is returned for a key that exists when it must not and, further down, for
  // one that is missing when it is needed.
  EXPECT_EQ(Write(h, Rec("000001", "beta    "), 0), -12);
  EXPECT_EQ(Bytes(path), before);
  EXPECT_EQ(Write(h, Rec("000001", "beta    "), 1), 1);
  EXPECT_EQ(Read(h, "000001"), Rec("000001", "beta    "));
  EXPECT_TRUE(Verified(path));
}

TEST_P(UpdateCalls, AReadOnlyHandleChangesNothing) {
  const std::string path = Make("file", 0, 6);
  const int writer = Open(path);
  DataRef key = Ref("KEY001");
  DataRef data = Ref("abcdefgh");
  ASSERT_EQ(VelkKeyWrite(writer, &data, &key, 1), 1);
  const int h = Open(path, kOpenReadOnly);
  ASSERT_GT(h, 0);
  // The bytes are taken after both opens, so whatever an open may write does not count as a
  // change.
  const std::vector<uint8_t> before = Bytes(path);
  EXPECT_EQ(VelkWrite(h, &data, 1), -14);
  EXPECT_EQ(VelkKeyWrite(h, &data, &key, 1), -14);
  EXPECT_EQ(VelkIndexWrite(h, &data, 0, 1), -14);
  EXPECT_EQ(VelkRemove(h), -14);
  EXPECT_EQ(VelkKeyRemove(h, &key), -14);
  EXPECT_EQ(VelkIndexRemove(h, 0), -14);
  EXPECT_EQ(VelkRecordRemove(h, 1, 0), -14);
  EXPECT_EQ(Bytes(path), before);
  // The refusals leave the handle usable for reading, and the record is still the one the writer
  // stored.
  EXPECT_EQ(Read(h, "KEY001"), "abcdefgh");
}

TEST_P(UpdateCalls, ARecordAsLongAsTheRecordLengthIsWrittenOneByteMoreIsNot) {
  const std::string path = Make("file");
  const int h = Open(path);
  // 6 + 8 + 16 bytes make exactly 30, the record length.
  const std::string full = Rec("000001", "alpha   ", std::string(kRecordLength - 14, 'x'));
  ASSERT_EQ(Write(h, full), 1);
  EXPECT_EQ(Read(h, "000001"), full);
  const std::vector<uint8_t> before = Bytes(path);
  // Here 17 bytes of filler make 31, one too many.
  EXPECT_EQ(Write(h, Rec("000002", "beta    ", std::string(kRecordLength - 13, 'y'))), -2);
  DataRef key = Ref("000003");
  const std::string tooLong(kRecordLength + 1, 'z');
  DataRef longer = Ref(tooLong);
  // The key lies in the data of this file, so giving one is refused with -14 by default, as a
  // later test shows. Getting -2 means that the length is reported first.
  EXPECT_EQ(VelkKeyWrite(h, &longer, &key, 1), -2);
  EXPECT_EQ(VelkIndexWrite(h, &longer, 0, 1), -2);
  EXPECT_EQ(Bytes(path), before);
  EXPECT_TRUE(Verified(path));
}

TEST_P(UpdateCalls, ArgumentsOutOfRangeAreRefused) {
  const std::string path = Make("file");
  const int h = Open(path);
  const std::string record = Rec("000001", "alpha   ");
  DataRef data = Ref(record);
  // 2147483648 is one more than the largest signed 32-bit value.
  EXPECT_EQ(VelkIndexWrite(h, &data, 2147483648ull, 1), -42);
  EXPECT_EQ(VelkIndexRemove(h, 2147483648ull), -42);
  // Record positions along a key count from 1, so 0 is out of range.
  EXPECT_EQ(VelkRecordRemove(h, 0, 0), -42);
  EXPECT_EQ(VelkWrite(h, nullptr, 1), -196);
  EXPECT_EQ(VelkKeyWrite(h, &data, nullptr, 1), -196);
  EXPECT_EQ(VelkKeyRemove(h, nullptr), -196);
  // The pointer is good, so the length of -1 alone causes the refusal.
  DataRef negative{-1, data.data};
  EXPECT_EQ(VelkWrite(h, &negative, 1), -196);
  EXPECT_EQ(VelkWrite(h + 1000, &data, 1), -184);
  // Position 1 is in range, but the file has just keys 0 and 1. The missing key is reported even
  // though the file holds no records.
  EXPECT_EQ(VelkRecordRemove(h, 1, 7), -81);  // no key 7
}

TEST_P(UpdateCalls, FlushSetsDataAsideOnlyInFilesWithLongRecords) {
  const std::string plain = Make("plain");
  const int h = Open(plain);
  ASSERT_EQ(Write(h, Rec("000001", "alpha   ")), 1);
  // The file was made without the long-record option, so there is nowhere to put the pending data,
  // and the code is the one for a record that is too long.
  EXPECT_EQ(VelkFlush(h), -2);

  const std::string path = Make("long", kMapBased | kLongRecords);
  const int l = Open(path);
  const std::string first = Rec("000001", "alpha   ", std::string(kRecordLength - 14, 'a'));
  // This part carries no id. It can only be filed under 000001 because the part set aside before
  // it comes first and supplies the key.
  const std::string second(kRecordLength, 'b');
  ASSERT_EQ(Write(l, first), 1);
  ASSERT_EQ(VelkFlush(l), 1);
  ASSERT_EQ(Write(l, second), 1);
  // The two parts come back as one record of 60 bytes, twice the record length of the file.
  EXPECT_EQ(Read(l, "000001"), first + second);
  EXPECT_TRUE(Verified(path));
}

TEST_P(UpdateCalls, IndexedFilesRefuseRemovesAndKeyedWrites) {
  const std::string path = MakeIndexed();
  const int h = Open(path);
  ASSERT_GT(h, 0);
  DataRef data = Ref("abc");
  DataRef key = Ref("k");
  EXPECT_EQ(VelkRemove(h), -14);
  EXPECT_EQ(VelkKeyRemove(h, &key), -14);
  EXPECT_EQ(VelkIndexRemove(h, 0), -14);
  EXPECT_EQ(VelkRecordRemove(h, 1, 0), -14);
  EXPECT_EQ(VelkKeyWrite(h, &data, &key, 1), -14);
  // The flush succeeds on an indexed file, unlike on a keyed file without long records.
  EXPECT_EQ(VelkFlush(h), 1);
}

TEST_P(UpdateCalls, AKeyGivenForKeysInTheDataNeedsServiceOptionZero) {
  const std::string path = Make("file");
  const int h = Open(path);
  // Differs from the id in the record on purpose, to show which of the two the record is filed
  // under.
  DataRef key = Ref("999999");
  const std::string record = Rec("000001", "alpha   ");
  DataRef data = Ref(record);
  EXPECT_EQ(VelkKeyWrite(h, &data, &key, 1), -14);
  ASSERT_EQ(VelkSetServiceOption(service_, 0, 1), 1);
  EXPECT_EQ(VelkKeyWrite(h, &data, &key, 1), 1);
  // With the option set the given key is accepted but does not count: the record is found under
  // the id in its data.
  EXPECT_EQ(Read(h, "000001"), Rec("000001", "alpha   "));
}

TEST_P(UpdateCalls, EveryWriteAndRemoveCallOnBothLayouts) {
  for (int options : {0, kMapBased}) {
    SCOPED_TRACE(options);
    // The option value is part of the name, so each layout gets a file of its own, every0 and
    // every2.
    const std::string path = Make("every" + std::to_string(options), options, 6);
    const int h = Open(path);
    for (int i = 1; i <= 6; ++i) {
      // The name is padded to 8 bytes, the full width of key 1, and the id is 6 bytes long, the
      // width of the outside key.
      const std::string k = "KEY00" + std::to_string(i), d = "name" + std::to_string(i) + "   ";
      DataRef key = Ref(k);
      DataRef data = Ref(d);
      ASSERT_EQ(VelkKeyWrite(h, &data, &key, 0), 1) << i;
    }
    // By index: record KEY002 gets new data.
    DataRef renamed = Ref("renamed2");
    ASSERT_EQ(VelkIndexWrite(h, &renamed, uint64_t(NumberOf(h, "KEY002")), 1), 1);
    // In this layout key 1 covers the whole 8 bytes, so the new data also moves the record along
    // key 1, from between name1 and name3 to behind name6.
    EXPECT_EQ(Read(h, "KEY002"), "renamed2");
    // Without a key: the record the handle is on.
    ASSERT_EQ(Read(h, "KEY003"), "name3   ");
    ASSERT_EQ(Write(h, "again3  "), 1);
    EXPECT_EQ(Read(h, "KEY003"), "again3  ");
    // Removes by every mode.
    DataRef key1 = Ref("KEY001");
    EXPECT_EQ(VelkKeyRemove(h, &key1), 1);
    EXPECT_EQ(VelkKeyRemove(h, &key1), -12);
    EXPECT_EQ(VelkIndexRemove(h, uint64_t(NumberOf(h, "KEY004"))), 1);
    // Position 2 in that order is name5, so this removes KEY005, which the read near the end
    // confirms.
    EXPECT_EQ(VelkRecordRemove(h, 2, 1), 1);  // key 1 order: again3, name5, name6, renamed2
    // Puts the handle on KEY006, the record that the call without a key is to remove.
    ASSERT_EQ(Read(h, "KEY006"), "name6   ");
    EXPECT_EQ(VelkRemove(h), 1);
    // The record under the handle is gone now, and the call does not move on to a neighbour.
    EXPECT_EQ(VelkRemove(h), -12);
    EXPECT_EQ(Read(h, "KEY002"), "renamed2");
    EXPECT_EQ(Read(h, "KEY003"), "again3  ");
    EXPECT_EQ(Read(h, "KEY005"), "error -12");
    // Four of the six records were removed, each by a different call, and the file must still be
    // sound with KEY002 and KEY003 left.
    EXPECT_TRUE(Verified(path));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, UpdateCalls, ::testing::ValuesIn(ModesAndKinds()), ModeName);

}  // namespace
}  // namespace velk::testing
