// The start of an operation writes back and empties the blocks that other
// control blocks of the same file hold, and leaves alone those of other files
// that merely carry the same creation stamp; the count of such twins that
// lets it skip the list follows them as they are listed and taken off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "store/block_cache.h"
#include "store/keyed_file_list.h"
#include "store/start_operation.h"
#include "store_test_support.h"

namespace velk::store {
namespace {

using testing::BlockBytes;
using testing::KeyedSpec;
using testing::MakeKeyedFile;
using testing::OpenKeyed;
using testing::ReadBytes;
using testing::TempDir;

constexpr size_t kB = 1024;

// Opens `path` as its own control block on the keyed-file list, with the
// identity the open would give it.
struct Listed {
  explicit Listed(const std::string& path) : open(path) {
    platform::FileStatus status;
    EXPECT_EQ(platform::StatDescriptor(open->descriptor, &status), 0);
    open->device = status.device;
    open->inode = status.inode;
    AddKeyedFile(*open);
  }
  ~Listed() { RemoveKeyedFile(*open); }
  // Changes byte 100 of the key block at 512 in this control block's pool only.
  BlockBuffer& Dirty(uint8_t value) {
    BlockBuffer& b = ReadBlock(*open, 512, kBlockKey);
    b.data[100] = value;
    b.dirty = true;
    return b;
  }
  OpenKeyed open;
};

TEST(StartOperation, OtherControlBlocksOfTheFileAreWrittenBackAndEmptied) {
  testing::ResetSettings();
  TempDir dir;
  const std::string path = dir.File("CUST");
  MakeKeyedFile(path, KeyedSpec{.endOfFile = 1536}, {{512, BlockBytes(kB, kBlockKey, 512, 0x11)}});
  Listed first(path), second(path);
  const BlockBuffer& held = second.Dirty(0x99);

  StartOperation(*first.open);
  EXPECT_FALSE(held.dirty);
  EXPECT_EQ(held.owner, kOwnerEmpty);
  EXPECT_EQ(ReadBytes(path, 512 + 100, 1), std::vector<uint8_t>{0x99});
}

TEST(StartOperation, TwinsAreCountedAsTheyComeAndGo) {
  // The start of an operation skips the list when its file has no twin, so
  // the count must follow every twin listed and taken off.
  testing::ResetSettings();
  TempDir dir;
  const std::string path = dir.File("CUST");
  MakeKeyedFile(path, KeyedSpec{.endOfFile = 1536}, {{512, BlockBytes(kB, kBlockKey, 512, 0x11)}});
  Listed first(path);
  EXPECT_EQ(first.open->listedTwins.load(), 0);
  { Listed gone(path); }
  EXPECT_EQ(first.open->listedTwins.load(), 0);
  Listed later(path);
  EXPECT_EQ(later.open->listedTwins.load(), 1);
  const BlockBuffer& held = later.Dirty(0x77);

  StartOperation(*first.open);
  EXPECT_FALSE(held.dirty);
  EXPECT_EQ(ReadBytes(path, 512 + 100, 1), std::vector<uint8_t>{0x77});
}

TEST(StartOperation, FilesThatOnlyShareTheStampAreLeftAlone) {
  testing::ResetSettings();
  TempDir dir;
  const std::string one = dir.File("ONE"), other = dir.File("OTHER");
  for (const std::string& path : {one, other}) {
    MakeKeyedFile(path, KeyedSpec{.endOfFile = 1536}, {{512, BlockBytes(kB, kBlockKey, 512, 0x11)}});
  }
  Listed first(one), copy(other);
  ASSERT_EQ(first.open->stamp, copy.open->stamp);
  const BlockBuffer& held = copy.Dirty(0x99);

  StartOperation(*first.open);
  EXPECT_TRUE(held.dirty);
  EXPECT_EQ(held.owner, copy.open->descriptor);
  EXPECT_NE(ReadBytes(other, 512 + 100, 1), std::vector<uint8_t>{0x99});
}

}  // namespace
}  // namespace velk::store
