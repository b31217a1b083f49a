// Key block splits and merges at their thresholds, with block size 1024 and
// key size 10 (capacity (1024 - 6) / 15 = 67): a split moves a quarter,
// following the insertion point, and a new root appears above a split root;
// an underfull block (at most 67 / 8 + 1 = 9 entries) merges with a sibling
// whose entries fit, into the right block's address, and a root left with
// its end-of-file entry gives way to its child. The blocks are read back
// from disk.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "keyed/write_fixtures.h"

namespace velk::keyed::testing {
namespace {

constexpr int kKeySize = 10;
constexpr int kCapacity = 67;

Bytes Key(int i) {
  char s[16];
  std::snprintf(s, sizeof s, "k%09d", i);
  return Str(s);
}

Bytes KeyValue(int i) { return Value(kKeySize, Key(i)); }

class SplitMerge : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    NewFile spec;
    spec.mapBased = GetParam();
    spec.recordLength = kKeySize;
    spec.items = Items({{.key = 0, .offset = 0, .length = kKeySize}});
    CreateKeyed(path_, spec);
    session_ = std::make_unique<Session>(path_);
  }

  void Insert(int i) { ASSERT_EQ(session_->Write(Key(i), true), 0) << i; }
  void Remove(int i) { ASSERT_EQ(session_->KeyRemove(Key(i)), 0) << i; }
  DiskBlock Block(const Bytes& disk, uint32_t address) { return ReadDiskBlock(disk, address, 1024, kKeySize); }

  TempDir dir_;
  std::string path_ = dir_.File("split.dat");
  std::unique_ptr<Session> session_;
};

TEST_P(SplitMerge, TheFirstRecordMakesARootLeafWithTheEndOfFileEntry) {
  Insert(1);
  const Bytes disk = session_->Disk();
  const DiskBlock root = Block(disk, session_->Root(0));
  EXPECT_EQ(root.type, 0xFE);
  EXPECT_EQ(root.self, session_->Root(0));
  ASSERT_EQ(root.values.size(), 2u);
  EXPECT_EQ(root.values[0], KeyValue(1));
  EXPECT_LT(root.pointers[0], 0);
  EXPECT_EQ(root.values[1], EndValue(kKeySize));
  EXPECT_EQ(root.pointers[1], 0);  // the old root slot value
  EXPECT_EQ(session_->RecordCount(), 1);
  EXPECT_TRUE(session_->Verified());
}

struct SplitCase {
  int insertAt;      // index of the new entry in the full block
  int moved;         // entries moved to the new block
  bool inNewBlock;   // where the new entry goes
  int newIndex;      // and its index there
};

TEST_P(SplitMerge, AFullRootLeafSplitsAQuarterFollowingTheInsertionPoint) {
  const SplitCase cases[] = {{3, 17, true, 3}, {20, 20, false, 0}, {66, 50, false, 16}};
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.insertAt);
    session_.reset();
    std::remove(path_.c_str());
    SetUp();
    // 66 records and the end-of-file entry fill the root leaf: entry i holds
    // key 2 (i + 1).
    for (int i = 1; i <= kCapacity - 1; ++i) Insert(2 * i);
    const uint32_t full = session_->Root(0);
    ASSERT_EQ(Block(session_->Disk(), full).values.size(), size_t(kCapacity));

    const int fresh = 2 * c.insertAt + 1;  // between entries insertAt - 1 and insertAt
    Insert(fresh);
    const Bytes disk = session_->Disk();
    const DiskBlock root = Block(disk, session_->Root(0));
    ASSERT_EQ(root.values.size(), 2u);
    EXPECT_EQ(root.values[1], EndValue(kKeySize));
    EXPECT_EQ(root.pointers[1], int32_t(full));  // the old block keeps its address
    const DiskBlock left = Block(disk, uint32_t(root.pointers[0]));
    const DiskBlock right = Block(disk, full);
    EXPECT_EQ(left.values.size(), size_t(c.moved + (c.inNewBlock ? 1 : 0)));
    EXPECT_EQ(right.values.size(), size_t(kCapacity - c.moved + (c.inNewBlock ? 0 : 1)));
    EXPECT_EQ(root.values[0], left.values.back());  // the separator: the new block's highest key
    const DiskBlock& target = c.inNewBlock ? left : right;
    ASSERT_LT(size_t(c.newIndex), target.values.size());
    EXPECT_EQ(target.values[size_t(c.newIndex)], KeyValue(fresh));
    EXPECT_TRUE(session_->Verified());
  }
}

// The share of a split follows the block's capacity, not one capacity's
// numbers: the quarter rounds up, and an insertion past it moves everything
// before the insertion point, at most all but a quarter. Capacities 56 and
// 53 (key sizes 13 and 14) tell a rounded-up quarter from the other
// roundings that agree with it at 67.
TEST(SplitShare, FollowsTheCapacity) {
  struct ShareCase {
    int keySize;
    int capacity;
    int insertAt;
    int moved;
    bool inNewBlock;
  };
  const ShareCase cases[] = {
      {13, 56, 3, 14, true},  {13, 56, 20, 20, false}, {13, 56, 55, 42, false},
      {14, 53, 3, 14, true},  {14, 53, 20, 20, false}, {14, 53, 52, 39, false},
  };
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << ", at " << c.insertAt);
    TempDir dir;
    const std::string path = dir.File("share.dat");
    NewFile spec;
    spec.recordLength = c.keySize;
    spec.items = Items({{.key = 0, .offset = 0, .length = c.keySize}});
    CreateKeyed(path, spec);
    Session session(path);
    for (int i = 1; i <= c.capacity - 1; ++i) ASSERT_EQ(session.Write(Key(2 * i), true), 0) << i;
    const uint32_t full = session.Root(0);
    ASSERT_EQ(ReadDiskBlock(session.Disk(), full, 1024, c.keySize).values.size(), size_t(c.capacity));

    ASSERT_EQ(session.Write(Key(2 * c.insertAt + 1), true), 0);
    const Bytes disk = session.Disk();
    const DiskBlock root = ReadDiskBlock(disk, session.Root(0), 1024, c.keySize);
    ASSERT_EQ(root.values.size(), 2u);
    const DiskBlock left = ReadDiskBlock(disk, uint32_t(root.pointers[0]), 1024, c.keySize);
    const DiskBlock right = ReadDiskBlock(disk, full, 1024, c.keySize);
    EXPECT_EQ(left.values.size(), size_t(c.moved + (c.inNewBlock ? 1 : 0)));
    EXPECT_EQ(right.values.size(), size_t(c.capacity - c.moved + (c.inNewBlock ? 0 : 1)));
    EXPECT_TRUE(session.Verified());
  }
}

struct MergeCase {
  int rightCount;  // entries of the right leaf, end-of-file entry included
  int leftLeft;    // entries the left leaf keeps
  bool merged;
};

TEST_P(SplitMerge, AnUnderfullLeafMergesWithItsRightSiblingWhenTheyFit) {
  const MergeCase cases[] = {{18, 10, false}, {58, 9, true}, {59, 9, false}};
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rightCount << "/" << c.leftLeft);
    session_.reset();
    std::remove(path_.c_str());
    SetUp();
    // Ascending inserts split at the end: the left leaf takes 1..50, the
    // right keeps 51..67 and the end-of-file entry.
    for (int i = 1; i <= kCapacity; ++i) Insert(i);
    for (int i = kCapacity + 1; i <= kCapacity + c.rightCount - 18; ++i) Insert(i);
    const uint32_t right = uint32_t(Block(session_->Disk(), session_->Root(0)).pointers[1]);
    ASSERT_EQ(Block(session_->Disk(), right).values.size(), size_t(c.rightCount));
    for (int i = 1; i <= 50 - c.leftLeft; ++i) Remove(i);

    const Bytes disk = session_->Disk();
    const DiskBlock root = Block(disk, session_->Root(0));
    if (c.merged) {
      // The merged leaf is the right block, and the root gave way to it.
      EXPECT_EQ(session_->Root(0), right);
      EXPECT_EQ(root.values.size(), size_t(c.leftLeft + c.rightCount));
      EXPECT_EQ(root.values.front(), KeyValue(50 - c.leftLeft + 1));
    } else {
      ASSERT_EQ(root.values.size(), 2u);
      EXPECT_EQ(Block(disk, uint32_t(root.pointers[0])).values.size(), size_t(c.leftLeft));
      EXPECT_EQ(uint32_t(root.pointers[1]), right);
    }
    EXPECT_TRUE(session_->Verified());
  }
}

TEST_P(SplitMerge, AnUnderfullLastLeafMergesWithItsLeftSibling) {
  for (int i = 1; i <= kCapacity; ++i) Insert(i);
  const uint32_t right = uint32_t(Block(session_->Disk(), session_->Root(0)).pointers[1]);
  // The right leaf holds 51..67 and the end-of-file entry: 18 entries.
  for (int i = 51; i <= 58; ++i) Remove(i);
  ASSERT_EQ(Block(session_->Disk(), right).values.size(), 10u);  // 10 > 9: kept
  Remove(59);
  EXPECT_EQ(session_->Root(0), right);
  const DiskBlock root = Block(session_->Disk(), right);
  EXPECT_EQ(root.values.size(), 50u + 9u);
  EXPECT_EQ(root.values.front(), KeyValue(1));
  EXPECT_EQ(root.values.back(), EndValue(kKeySize));
  EXPECT_TRUE(session_->Verified());
}

int Depth(Session& s, const Bytes& disk) {
  int depth = 0;
  for (uint32_t b = s.Root(0); b != 0 && depth < 20; ++depth) {
    const DiskBlock block = ReadDiskBlock(disk, b, 1024, kKeySize);
    if (block.pointers.empty() || block.pointers[0] <= 0) return depth + 1;
    b = uint32_t(block.pointers[0]);
  }
  return depth;
}

TEST_P(SplitMerge, TheRootGrowsAndCollapsesAgain) {
  // About 50 entries a leaf when keys ascend: more than 67 leaves need a
  // third level.
  constexpr int kRecords = 3700;
  for (int i = 1; i <= kRecords; ++i) Insert(i);
  EXPECT_EQ(Depth(*session_, session_->Disk()), 3);
  EXPECT_EQ(session_->RecordCount(), kRecords);
  EXPECT_TRUE(session_->Verified());
  // Removing in a scattered order merges on every level.
  for (int step = 0; step < 7; ++step) {
    for (int i = 1 + step; i <= kRecords; i += 7) Remove(i);
    ASSERT_TRUE(session_->Verified()) << step;
  }
  EXPECT_EQ(session_->Root(0), 0u);
  EXPECT_EQ(session_->RecordCount(), 0);
}

TEST_P(SplitMerge, RemovingTheOnlyRecordEmptiesTheTree) {
  Insert(1);
  ASSERT_NE(session_->Root(0), 0u);
  Remove(1);
  EXPECT_EQ(session_->Root(0), 0u);
  EXPECT_EQ(session_->RecordCount(), 0);
  EXPECT_EQ(session_->KeyRemove(Key(1)), kErrNotFound);
  EXPECT_TRUE(session_->Verified());
  // The tree grows again from nothing.
  Insert(2);
  EXPECT_TRUE(session_->Verified());
}

INSTANTIATE_TEST_SUITE_P(Layouts, SplitMerge, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "MapBased" : "FixedRecord"; });

}  // namespace
}  // namespace velk::keyed::testing
