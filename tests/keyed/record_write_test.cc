// Writing and removing records: the existence test and the replace rule,
// unique alternate keys, null keys, unchanged rewrites, moves of grown
// records, writes under an outside key, and the checks that make a failing
// write fail before anything is stored. Every file is checked by the
// verifier afterwards.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "keyed/write_fixtures.h"

namespace velk::keyed::testing {
namespace {

// Record data: id (6 bytes, key 0), name (8, key 1, upper-case folded),
// code (4, key 2, unique), option (4, key 3, empty when blank).
Bytes Rec(const std::string& id, const std::string& name, const std::string& code,
          const std::string& option = "opt1", const std::string& tail = "") {
  return Str(id + name + code + option + tail);
}

Bytes StandardItems() {
  return Items({{.key = 0, .offset = 0, .length = 6},
                {.key = 1, .offset = 6, .length = 8, .flags = kSegUpper},
                {.key = 2, .offset = 14, .length = 4, .flags = kSegUnique},
                {.key = 3, .offset = 18, .length = 4, .flags = kSegNullSegment, .nullByte = ' '}});
}

class Writes : public ::testing::TestWithParam<bool> {
 protected:
  void Make(NewFile spec) {
    spec.mapBased = GetParam();
    CreateKeyed(path_, spec);
    session_ = std::make_unique<Session>(path_);
  }
  void SetUp() override {
    NewFile spec;
    spec.recordLength = 40;
    spec.items = StandardItems();
    Make(spec);
  }
  Session& s() { return *session_; }

  TempDir dir_;
  std::string path_ = dir_.File("write.dat");
  std::unique_ptr<Session> session_;
};

TEST_P(Writes, AnInsertOnlyWriteOfAnExistingKeyLeavesTheFileUnchanged) {
  ASSERT_EQ(s().Write(Rec("000001", "alpha   ", "C001"), true), 0);
  const Bytes before = s().Disk();
  EXPECT_EQ(s().Write(Rec("000001", "beta    ", "C002"), true), kErrNotFound);
  EXPECT_EQ(s().Disk(), before);
  // Replacing is allowed.
  ASSERT_EQ(s().Write(Rec("000001", "beta    ", "C002")), 0);
  Bytes data;
  ASSERT_EQ(s().Read(Str("000001"), 0, &data), 0);
  EXPECT_EQ(Trim(data), Rec("000001", "beta    ", "C002"));
  EXPECT_EQ(s().RecordCount(), 1);
  EXPECT_EQ(s().InKeyOrder(1).size(), 1u);
  EXPECT_TRUE(s().Verified());
}

TEST_P(Writes, AUniqueAlternateKeyOfAnotherRecordIsRefusedBeforeAnythingIsStored) {
  ASSERT_EQ(s().Write(Rec("000001", "alpha   ", "C001")), 0);
  ASSERT_EQ(s().Write(Rec("000002", "beta    ", "C002")), 0);
  const Bytes before = s().Disk();
  EXPECT_EQ(s().Write(Rec("000003", "gamma   ", "C001")), kErrNotFound);  // an insert
  EXPECT_EQ(s().Write(Rec("000002", "beta    ", "C001")), kErrNotFound);  // an update
  EXPECT_EQ(s().Disk(), before);
  // A record keeps its own unique value on a rewrite.
  EXPECT_EQ(s().Write(Rec("000001", "renamed ", "C001")), 0);
  EXPECT_EQ(s().RecordCount(), 2);
  EXPECT_TRUE(s().Verified());
}

TEST_P(Writes, AKeyWhoseNullSegmentIsBlankHasNoEntry) {
  ASSERT_EQ(s().Write(Rec("000001", "alpha   ", "C001", "    ")), 0);
  ASSERT_EQ(s().Write(Rec("000002", "beta    ", "C002", "here")), 0);
  EXPECT_EQ(s().InKeyOrder(3).size(), 1u);
  // Blanking the field takes the entry away; removing the record finds none.
  ASSERT_EQ(s().Write(Rec("000002", "beta    ", "C002", "    ")), 0);
  EXPECT_EQ(s().Root(3), 0u);
  ASSERT_EQ(s().KeyRemove(Str("000001")), 0);
  EXPECT_EQ(s().InKeyOrder(0).size(), 1u);
  EXPECT_TRUE(s().Verified());
}

TEST_P(Writes, RewritingARecordUnchangedLeavesItsBlocksAsTheyWere) {
  for (int i = 0; i < 30; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "%06d", i);
    ASSERT_EQ(s().Write(Rec(id, "name    ", "C" + std::string(id + 3))), 0);
  }
  const Bytes before = s().Disk();
  ASSERT_EQ(s().Write(Rec("000007", "name    ", "C007")), 0);
  const Bytes after = s().Disk();
  ASSERT_EQ(after.size(), before.size());
  // Only the header's update count (and its check) moved.
  EXPECT_TRUE(std::equal(before.begin() + 512, before.end(), after.begin() + 512));
  EXPECT_TRUE(s().Verified());
}

TEST_P(Writes, AChangedAlternateKeyMovesOnlyItsOwnEntry) {
  ASSERT_EQ(s().Write(Rec("000001", "zulu    ", "C001")), 0);
  ASSERT_EQ(s().Write(Rec("000002", "mike    ", "C002")), 0);
  ASSERT_EQ(s().Write(Rec("000003", "alpha   ", "C003")), 0);
  ASSERT_EQ(s().Write(Rec("000001", "Bravo   ", "C001")), 0);
  std::vector<std::string> names;
  for (const auto& [address, data] : s().InKeyOrder(1)) names.emplace_back(data.begin() + 6, data.begin() + 14);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha   ", "Bravo   ", "mike    "}));
  // Upper-case folding: a search in another case finds it.
  EXPECT_EQ(s().Read(Str("BRAVO   "), 1), 0);
  EXPECT_TRUE(s().Verified());
}

TEST_P(Writes, RemovesByEveryModeTakeEveryEntry) {
  for (int i = 1; i <= 6; ++i) {
    const std::string id = "00000" + std::to_string(i);
    ASSERT_EQ(s().Write(Rec(id, "name" + std::to_string(i) + "   ", "C00" + std::to_string(i))), 0);
  }
  ASSERT_EQ(s().KeyRemove(Str("000001")), 0);
  // By index: the record number of 000002.
  ASSERT_EQ(s().Read(Str("000002"), 0), 0);
  const uint32_t number = s().CurrentNumber();
  ASSERT_EQ(s().IndexRemove(number), 0);
  EXPECT_EQ(s().IndexRemove(number), kErrNotFound);
  // By ordinal: the second entry of key 2 (C004).
  ASSERT_EQ(s().OrdinalRemove(2, 2), 0);
  EXPECT_EQ(s().OrdinalRemove(4, 2), kErrEndOfFile);  // one past the three left
  EXPECT_EQ(s().RecordCount(), 3);
  // The current record.
  ASSERT_EQ(s().Read(Str("000006"), 0), 0);
  ASSERT_EQ(s().Remove(), 0);
  EXPECT_EQ(s().Remove(), kErrNotFound);  // no current record any more
  std::vector<std::string> left;
  for (const auto& [a, data] : s().InKeyOrder(0)) left.emplace_back(data.begin(), data.begin() + 6);
  EXPECT_EQ(left, (std::vector<std::string>{"000003", "000005"}));
  EXPECT_EQ(s().RecordCount(), 2);
  EXPECT_TRUE(s().Verified());
}

TEST_P(Writes, AWriteByIndexRewritesThatRecordAndNamesNoOther) {
  ASSERT_EQ(s().Write(Rec("000001", "alpha   ", "C001")), 0);
  const uint32_t number = s().CurrentNumber();
  ASSERT_EQ(s().IndexWrite(number, Rec("000001", "omega   ", "C009")), 0);
  Bytes data;
  ASSERT_EQ(s().Read(Str("000001"), 0, &data), 0);
  EXPECT_EQ(Trim(data), Rec("000001", "omega   ", "C009"));
  // A record number whose record is gone names no record.
  ASSERT_EQ(s().Write(Rec("000005", "gone    ", "C005")), 0);
  const uint32_t gone = s().CurrentNumber();
  ASSERT_EQ(s().Remove(), 0);
  const Bytes before = s().Disk();
  EXPECT_EQ(s().IndexWrite(gone, Rec("000002", "x       ", "C010")), kErrNotFound);
  EXPECT_EQ(s().Disk(), before);
  // New data that builds another key 0 moves the record to that key.
  ASSERT_EQ(s().IndexWrite(number, Rec("000002", "omega   ", "C009")), 0);
  EXPECT_EQ(s().Read(Str("000001"), 0), kErrNotFound);
  EXPECT_EQ(s().Read(Str("000002"), 0), 0);
  EXPECT_EQ(s().RecordCount(), 1);
  EXPECT_TRUE(s().Verified());
}

TEST_P(Writes, ARecordLockedByAnotherHandleIsNeitherRewrittenNorRemoved) {
  ASSERT_EQ(s().Write(Rec("000001", "alpha   ", "C001")), 0);
  s().AddHandle(1);
  ASSERT_EQ(s().Read(Str("000001"), 0, nullptr, 2, 1), 0);  // read and lock
  const Bytes before = s().Disk();
  EXPECT_EQ(s().Write(Rec("000001", "beta    ", "C002")), kErrBusy);
  EXPECT_EQ(s().KeyRemove(Str("000001")), kErrBusy);
  EXPECT_EQ(s().Disk(), before);
  // The lock holder may rewrite it; the rewrite releases the lock.
  ASSERT_EQ(s().Write(Rec("000001", "gamma   ", "C003"), false, 1), 0);
  EXPECT_EQ(s().KeyRemove(Str("000001")), 0);
  EXPECT_TRUE(s().Verified());
}

INSTANTIATE_TEST_SUITE_P(Layouts, Writes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "MapBased" : "FixedRecord"; });

// ---- Map-based moves ------------------------------------------------------

TEST(MapBasedWrites, ARecordGrownBeyondItsBlocksRoomMovesWithAllItsKeys) {
  TempDir dir;
  const std::string path = dir.File("move.dat");
  NewFile spec;
  spec.mapBased = true;
  spec.fillPercent = 0;  // blocks fill up to their last bytes
  spec.recordLength = 60;
  spec.items = StandardItems();
  CreateKeyed(path, spec);
  Session s(path);
  for (int i = 0; i < 80; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "%06d", i);
    ASSERT_EQ(s.Write(Rec(id, "n       ", "C" + std::string(id + 3), "opt1")), 0);
  }
  ASSERT_EQ(s.Read(Str("000000"), 0), 0);
  const uint32_t before = s.keys().currentRecord;
  ASSERT_EQ(s.Write(Rec("000000", "grown   ", "C000", "opt2", std::string(38, 'x'))), 0);
  const uint32_t after = s.keys().currentRecord;
  EXPECT_NE(after & ~0xFFu, before & ~0xFFu);  // another block
  Bytes data;
  ASSERT_EQ(s.Read(Str("C000"), 2, &data), 0);
  EXPECT_EQ(data.size(), 60u);
  EXPECT_EQ(s.keys().currentRecord, after);
  EXPECT_TRUE(s.Verified());
}

// ---- Outside keys ---------------------------------------------------------

class OutsideKey : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    NewFile spec;
    spec.mapBased = GetParam();
    spec.recordLength = 20;
    spec.keyLength = 6;
    spec.items = Items({{.key = 0, .field = 255, .offset = 0, .length = 6},
                        {.key = 1, .offset = 0, .length = 8}});
    CreateKeyed(path_, spec);
    session_ = std::make_unique<Session>(path_);
  }
  Session& s() { return *session_; }
  TempDir dir_;
  std::string path_ = dir_.File("outside.dat");
  std::unique_ptr<Session> session_;
};

TEST_P(OutsideKey, AKeyGivenBecomesTheRecordsOutsideKey) {
  ASSERT_EQ(s().KeyWrite(Str("KEY001"), Str("data-one")), 0);
  ASSERT_EQ(s().KeyWrite(Str("KEY002"), Str("data-two")), 0);
  Bytes data;
  ASSERT_EQ(s().Read(Str("KEY001"), 0, &data), 0);
  EXPECT_EQ(Trim(data), Str("data-one"));
  EXPECT_EQ(s().KeyWrite(Str("KEY001"), Str("data-new"), true), kErrNotFound);
  ASSERT_EQ(s().KeyWrite(Str("KEY001"), Str("data-new")), 0);
  ASSERT_EQ(s().Read(Str("KEY001"), 0, &data), 0);
  EXPECT_EQ(Trim(data), Str("data-new"));
  // A key longer than key 0 is refused.
  EXPECT_EQ(s().KeyWrite(Str("KEY0001"), Str("data")), kErrStringLength);
  // Without a key the handle's position in key 0 names the record.
  ASSERT_EQ(s().Read(Str("KEY002"), 0), 0);
  ASSERT_EQ(s().Write(Str("data-2b ")), 0);
  ASSERT_EQ(s().Read(Str("KEY002"), 0, &data), 0);
  EXPECT_EQ(Trim(data), Str("data-2b "));
  EXPECT_EQ(s().RecordCount(), 2);
  EXPECT_TRUE(s().Verified());
}

TEST_P(OutsideKey, AWriteWithoutKeyOrPositionIsRefused) {
  EXPECT_EQ(s().Write(Str("data")), kErrNotFound);
  EXPECT_EQ(s().RecordCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, OutsideKey, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "MapBased" : "FixedRecord"; });

TEST(KeyInData, AKeyGivenForAFileWhoseKeyIsInTheDataNeedsTheServiceOption) {
  TempDir dir;
  const std::string path = dir.File("data.dat");
  NewFile spec;
  spec.items = StandardItems();
  CreateKeyed(path, spec);
  Session s(path);
  EXPECT_EQ(s.KeyWrite(Str("000009"), Rec("000001", "alpha   ", "C001")), kErrAccessMode);
  EXPECT_EQ(s.RecordCount(), 0);
  // With the option the key given is passed over: key 0 comes from the data.
  ASSERT_EQ(s.KeyWrite(Str("000009"), Rec("000001", "alpha   ", "C001"), false, true), 0);
  EXPECT_EQ(s.Read(Str("000001"), 0), 0);
  EXPECT_TRUE(s.Verified());
}

// ---- A full file ----------------------------------------------------------

// A fixed-record file whose end lies just below the highest end a
// fixed-record file may have; the file is sparse.
class FullFile : public ::testing::Test {
 protected:
  void SetUp() override {
    NewFile spec;
    spec.recordLength = 40;
    spec.items = StandardItems();
    CreateKeyed(path_, spec);
    {
      Session s(path_);
      ASSERT_EQ(s.Write(Rec("000001", "alpha   ", "C001")), 0);
    }
  }
  void MoveEndTo(uint32_t end) {
    const int fd = ::open(path_.c_str(), O_RDWR);
    uint8_t word[4] = {uint8_t(end >> 24), uint8_t(end >> 16), uint8_t(end >> 8), uint8_t(end)};
    ASSERT_EQ(::pwrite(fd, word, 4, 32), 4);  // EndOfFile
    const uint8_t none[4] = {};
    ASSERT_EQ(::pwrite(fd, none, 4, 24), 4);  // no deleted slots (SpaceChain)
    ASSERT_EQ(::pwrite(fd, none, 4, 28), 4);  // no free blocks (FreeChain)
    ASSERT_EQ(::ftruncate(fd, off_t(end)), 0);
    ::close(fd);
  }
  Bytes Header() {
    Bytes h(512);
    const int fd = ::open(path_.c_str(), O_RDONLY);
    EXPECT_EQ(::pread(fd, h.data(), h.size(), 0), 512);
    ::close(fd);
    return h;
  }
  TempDir dir_;
  std::string path_ = dir_.File("full.dat");
};

TEST_F(FullFile, AWriteThatCannotGetItsSlotOrBlocksFailsBeforeStoringAnything) {
  MoveEndTo(0x7FFF0000 - 40);
  Session s(path_);
  const Bytes header = Header();
  EXPECT_EQ(s.Write(Rec("000002", "beta    ", "C002")), kErrDiscFull);
  s.Sync();
  EXPECT_EQ(Header(), header);
  Bytes data;
  ASSERT_EQ(s.Read(Str("000001"), 0, &data), 0);
  EXPECT_EQ(Trim(data), Rec("000001", "alpha   ", "C001"));
  // A rewrite that changes no key needs no slot and no block.
  EXPECT_EQ(s.Write(Rec("000001", "alpha   ", "C001", "opt1", "more")), 0);
  EXPECT_EQ(s.Write(Rec("000001", "alpha   ", "C001", "opt2")), kErrDiscFull);
}

TEST_F(FullFile, AWriteNearTheLimitWithRoomSucceeds) {
  MoveEndTo(0x7FFF0000 - 64 * 1024);
  Session s(path_);
  EXPECT_EQ(s.Write(Rec("000002", "beta    ", "C002")), 0);
  EXPECT_EQ(s.RecordCount(), 2);
  Bytes data;
  EXPECT_EQ(s.Read(Str("000002"), 0, &data), 0);
  EXPECT_EQ(Trim(data), Rec("000002", "beta    ", "C002"));
}

}  // namespace
}  // namespace velk::keyed::testing
