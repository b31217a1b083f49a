// The store's part of opening and closing: control blocks from headers,
// channel set-up, sharing by identity, and the release of a keyed file.
#include "store/file_open.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/keyed_file_list.h"
#include "store/open_files.h"
#include "store/segment_files.h"
#include "store/update_protocol.h"
#include "store_test_support.h"

namespace velk::store {
namespace {

using testing::BlockBytes;
using testing::ErrorOf;
using testing::KeyedSpec;
using testing::MakeKeyedFile;
using testing::ReadBytes;
using testing::TempDir;

// Exercises opening and closing on real files in a temporary directory. A test opens a descriptor,
// passes it with the header's first 256 bytes to a Create function, and may then attach channels
// or enter the control block in a list. The release test goes on to change a block and drop its
// handles one after the other, then reads the result back from disk. The descriptor belongs to the
// test throughout, so each one closes it at its end.
class FileOpenTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetSettings(); }
  int Open(const std::string& p) {
    int fd = platform::OpenFile(p.c_str(), platform::Access::kReadWrite, platform::Share::kFull);
    EXPECT_GE(fd, 0);
    return fd;
  }
  std::vector<uint8_t> Head(const std::string& p) { return ReadBytes(p, 0, 256); }
  TempDir dir;
  std::string path = dir.File("CUST");
};

TEST_F(FileOpenTest, SecondHeaderPartIsReadOrGivesError3) {
  std::vector<uint8_t> header = testing::KeyedHeaderBytes(KeyedSpec{});
  header[300] = 0x42;
  testing::WriteBytes(path, header);
  int fd = Open(path);
  EXPECT_EQ(ReadSecondHeaderPart(fd)[300 - 256], 0x42);
  // The second part covers bytes 256 to 511. A cut at 400 leaves some of it readable, which shows
  // that a partial read is refused too.
  ASSERT_EQ(::ftruncate(fd, 400), 0);
  EXPECT_EQ(ErrorOf([&] { ReadSecondHeaderPart(fd, 3, 0); }), 3);
  platform::CloseFile(fd);
}

TEST_F(FileOpenTest, KeyedControlCarriesGeometryIdentityAndPool) {
  MakeKeyedFile(path, KeyedSpec{.mapBased = true});
  int fd = Open(path);
  std::unique_ptr<FileControl> file = CreateKeyedControl(fd, path, Head(path).data());
  platform::FileStatus status;
  // Device and inode come from a separate look at the path, so the control block must carry the
  // identity of the file behind the descriptor.
  ASSERT_EQ(platform::StatPath(path.c_str(), &status), 0);
  EXPECT_EQ(file->device, status.device);
  EXPECT_EQ(file->inode, status.inode);
  EXPECT_EQ(file->descriptor, fd);
  // Slot 0 of the segment table is the main file itself; numbered segments start at slot 1.
  EXPECT_EQ(file->segmentDescriptors[0], fd);
  EXPECT_EQ(file->path, path);
  EXPECT_EQ(file->pool.size(), 7u);
  EXPECT_EQ(file->fileType, kKindKeyed);

  std::vector<uint8_t> bad = Head(path);
  // Byte 240 holds the block size code, and 70 lies above 62, the highest valid one. The control
  // block must be refused with error 17, not built with a block size of 0.
  bad[240] = 70;
  EXPECT_EQ(ErrorOf([&] { CreateKeyedControl(fd, path, bad.data()); }), 17);
  platform::CloseFile(fd);
}

TEST_F(FileOpenTest, IndexedControlAndChannel) {
  std::vector<uint8_t> h(512, 0);
  std::memcpy(h.data(), "[Dqeind]", 8);
  testing::Be16(h, 8, 40000);
  testing::Be32(h, 10, 50);
  testing::Be32(h, 14, 11);
  // Flag 0x10 without 0x08 means no separator byte applies, hence the -1 checked below.
  h[18] = 0x10;
  testing::WriteBytes(path, h);
  int fd = Open(path);
  std::unique_ptr<FileControl> file = CreateIndexedControl(fd, path, h.data());
  EXPECT_EQ(file->fileType, kKindIndexed);
  EXPECT_EQ(file->recordLength, 40000);
  EXPECT_EQ(file->recordLimit, 50);
  EXPECT_EQ(file->recordCount, 11);
  EXPECT_EQ(file->separator, -1);
  Channel channel;
  // A leftover index from earlier use, so that the reset to 0 is visible.
  channel.currentIndex = 9;
  SetUpIndexedChannel(*file, channel);
  EXPECT_EQ(channel.recordImage.size(), 40000u);
  EXPECT_EQ(channel.storedRecordSize, 40000);
  EXPECT_EQ(channel.currentIndex, 0);
  // Records start right after the 512-byte header.
  EXPECT_EQ(channel.byteOffset, 512);
  EXPECT_EQ(file->channel, &channel);
  platform::CloseFile(fd);
}

TEST_F(FileOpenTest, KeyedChannelGetsThreeRecordBuffers) {
  MakeKeyedFile(path, KeyedSpec{.mapBased = true, .recordLength = 100, .keyLength = 10});
  int fd = Open(path);
  std::unique_ptr<FileControl> file = CreateKeyedControl(fd, path, Head(path).data());
  Channel channel;
  SetUpKeyedChannel(*file, channel);
  // For a record length of 100 the stored size is 113, and all three buffers hold 4 bytes more
  // than that. Code that changes one size must keep the others in step.
  EXPECT_EQ(channel.recordImage.size(), 117u);
  EXPECT_EQ(channel.recordCopy.size(), 117u);
  EXPECT_EQ(channel.workImage.size(), 117u);
  EXPECT_EQ(channel.storedRecordSize, 113);
  EXPECT_EQ(file->channel, &channel);
  platform::CloseFile(fd);
}

TEST_F(FileOpenTest, FilesAreSharedByIdentityNotByName) {
  MakeKeyedFile(path, KeyedSpec{});
  // This needs a file system that tells case apart; otherwise both names would reach one file.
  std::string upper = dir.File("cust");  // another file whose name differs only in case
  MakeKeyedFile(upper, KeyedSpec{});
  std::string link = dir.File("alias");
  // A hard link is a second name for the same inode, so the lookup must return the control block
  // already open.
  ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);

  int fd = Open(path);
  std::unique_ptr<FileControl> file = CreateKeyedControl(fd, path, Head(path).data());
  AppendOpenFile(file.get());
  platform::FileStatus status;
  ASSERT_EQ(platform::StatPath(link.c_str(), &status), 0);
  EXPECT_EQ(FindOpenFileByIdentity(status.device, status.inode), file.get());
  ASSERT_EQ(platform::StatPath(upper.c_str(), &status), 0);
  EXPECT_EQ(FindOpenFileByIdentity(status.device, status.inode), nullptr);
  // The list hands back the very pointer it was given, so the entry has to go before the
  // unique_ptr destroys the control block.
  UnlinkOpenFile(file.get());
  platform::CloseFile(fd);
}

TEST_F(FileOpenTest, ReleaseOfTheLastHandleWritesEverythingAndLeavesTheLists) {
  MakeKeyedFile(path, KeyedSpec{.mapBased = true, .endOfFile = 1536, .segmentCount = 1},
                {{512, BlockBytes(1024, 0xFE, 512)}});
  std::vector<uint8_t> segment = testing::KeyedHeaderBytes(KeyedSpec{.mapBased = true});
  // Bytes 4 to 7 hold the tag; this makes the keyed header a segment header, as OpenSegment
  // expects for CUST.001.
  std::memcpy(&segment[4], "seg]", 4);
  testing::WriteBytes(dir.File("CUST.001"), segment);
  int fd = Open(path);
  std::unique_ptr<FileControl> file = CreateKeyedControl(fd, path, Head(path).data());
  AddKeyedFile(*file);
  Channel a, b;
  SetUpKeyedChannel(*file, a);
  SetUpKeyedChannel(*file, b);
  file->handleCount = 2;
  ASSERT_GT(OpenSegment(*file, 1), 0);

  UpdateGuard guard(*file);
  BlockBuffer& block = ReadBlock(*file, 512, 0xFE);
  block.data[77] = 0x66;
  // Both marks are set by hand: one on the block, one on the file.
  block.dirty = true;
  file->blocksDirty = true;
  guard.End();

  // The caller lowers the count before the release. With 1 left, channel b loses its buffers while
  // the pool, the list entry and channel a stay.
  file->handleCount = 1;
  ReleaseKeyedFile(*file, b);
  EXPECT_TRUE(b.recordImage.empty());
  EXPECT_FALSE(a.recordImage.empty());
  EXPECT_EQ(file->pool.size(), 7u) << "other handles keep the file";
  EXPECT_EQ(KeyedFileListHead(), file.get());

  // At 0 the release also empties the pool, closes segment 1 and takes the file off the list.
  file->handleCount = 0;
  ReleaseKeyedFile(*file, a);
  EXPECT_TRUE(file->pool.empty());
  EXPECT_EQ(file->segmentDescriptors[1], 0);
  EXPECT_EQ(KeyedFileListHead(), nullptr);
  EXPECT_FALSE(file->flags & kFlagHeaderLocked);
  // Read from disk, not from the cache: the changed byte is at 512 + 77 = 589, and the
  // little-endian update count at 36 shows a single update.
  EXPECT_EQ(ReadBytes(path, 512 + 77, 1)[0], 0x66);
  EXPECT_EQ(testing::ReadLe32(ReadBytes(path, 36, 4).data()), 1u);
  EXPECT_TRUE(testing::HeaderLockFree(path));
  EXPECT_EQ(file->descriptor, fd) << "the main descriptor is the close's";
  platform::CloseFile(fd);
}

}  // namespace
}  // namespace velk::store
