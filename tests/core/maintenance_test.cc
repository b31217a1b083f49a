// The maintenance and information calls on local files: erase, purge, file
// times and the file information items.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "store/channel.h"
#include "store/file_control.h"
#include "store/open_files.h"
#include "tests/core/local_file_support.h"
#include "velk.h"

namespace {

namespace fs = std::filesystem;

// These tests run against one indexed or keyed file in a temporary directory, once per library
// mode. SetUp starts the library and makes a service; the file's bytes are then written directly
// and its control block and handle planted in the process tables, so no open call takes part.
// Results are checked twice where possible: by return code and by the bytes, size or times on
// disk. Nothing shuts the library down afterwards, and a second initialisation is refused, so each
// case needs a process of its own.
class Maintenance : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_EQ(VelkLibInit(GetParam()), 1);
    service_ = velk::testing::CreateLocalService();
  }
  // Records are 4 bytes long, so the file is 512 + 4 * count bytes; a limit of 0 means no limit.
  // The handle takes channel entry 0, the entry Close resets.
  int OpenIndexed(int32_t count = 3, int32_t limit = 0) {
    velk::testing::MakeIndexedFile(path_, 4, limit, count);
    file_ = velk::testing::PlantIndexedFile(path_);
    return velk::testing::PlantIndexedHandle(0, service_, file_);
  }
  // Takes the planted file off the open-file list, as its close would.
  void Close() {
    // The channel goes first because it refers to the file control. Unlinking and closing the
    // descriptor both need the object, so the delete comes last.
    velk::store::ChannelTable()[0] = velk::store::Channel{};
    velk::store::UnlinkOpenFile(file_);
    velk::platform::CloseFile(file_->descriptor);
    delete file_;
    file_ = nullptr;
  }

  velk::testing::TempDir dir_;
  // Initialised from dir_, which must therefore stay declared above it.
  std::string path_ = dir_.File("PARTS");
  int service_ = 0;
  velk::store::FileControl* file_ = nullptr;
};

TEST_P(Maintenance, EraseRefusesAFileOpenInTheProcessByAnyPath) {
  OpenIndexed();
  // The directory must exist, or the system could not resolve "sub/../PARTS".
  fs::create_directory(dir_.File("sub"));
  fs::create_symlink(path_, dir_.File("alias"));
  // A hard link is a separate name for the same inode, so no path clean-up can match it; only the
  // device and inode kept in the file control can.
  ASSERT_EQ(::link(path_.c_str(), dir_.File("hard").c_str()), 0);
  EXPECT_EQ(VelkErase(service_, path_.c_str()), -1);
  EXPECT_EQ(VelkErase(service_, (dir_.File("sub") + "/../PARTS").c_str()), -1);
  EXPECT_EQ(VelkErase(service_, dir_.File("hard").c_str()), -1);
  EXPECT_EQ(VelkErase(service_, dir_.File("alias").c_str()), -1);
  EXPECT_TRUE(fs::exists(path_));
  Close();
  // The same call now succeeds, which shows that the planted open file caused the refusals above.
  EXPECT_EQ(VelkErase(service_, path_.c_str()), 1);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(VelkErase(service_, path_.c_str()), -13);
}

TEST_P(Maintenance, EraseRemovesEmptyDirectoriesOnly) {
  const std::string full = dir_.File("full"), empty = dir_.File("empty");
  fs::create_directory(full);
  fs::create_directory(empty);
  velk::testing::MakeIndexedFile(full + "/F", 4, 0, 0);
  EXPECT_EQ(VelkErase(service_, empty.c_str()), 1);
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_EQ(VelkErase(service_, full.c_str()), -1);
  EXPECT_TRUE(fs::exists(full + "/F"));
}

TEST_P(Maintenance, EraseChecksThePathLengthFirst) {
  const std::string base = dir_.path() + "/";
  // Pads the path to exactly 511 characters: a base of 20 gets 491 letters. One more letter makes
  // 512 and changes the result from -13 to -11.
  std::string longest = base + std::string(511 - base.size(), 'a');
  EXPECT_EQ(VelkErase(service_, longest.c_str()), -13) << "511 characters are taken (and not found)";
  EXPECT_EQ(VelkErase(service_, (longest + "a").c_str()), -11);
  EXPECT_EQ(VelkErase(service_ + 1, path_.c_str()), -183);
  EXPECT_EQ(VelkErase(service_, nullptr), -196);
}

TEST_P(Maintenance, PurgeNeedsExclusiveUseAndThenEmptiesTheFile) {
  const int h = OpenIndexed(3);
  EXPECT_EQ(VelkPurge(h), -83);
  // The refused purge left the first record, filled with byte 1, as it was.
  EXPECT_EQ(velk::testing::FileBytes(path_, 512, 4), std::vector<uint8_t>(4, 1));
  DataRef r{};
  // Moves the position off 0, so that the 0 found after the purge proves a reset.
  ASSERT_EQ(VelkRead(h, &r, 0), 1);
  ASSERT_EQ(VelkFileLock(h), 1);
  ASSERT_EQ(VelkPurge(h), 1);
  // The file held 512 + 3 * 4 = 524 bytes before. The remaining 256 end below offset 512, where
  // records start.
  EXPECT_EQ(fs::file_size(path_), 256u) << "without a record limit only the header is left";
  // Bytes 14 to 17 hold the record count, high byte first.
  EXPECT_EQ(velk::testing::FileBytes(path_, 14, 4), std::vector<uint8_t>(4, 0));
  int64_t position = -1;
  ASSERT_EQ(VelkGetPosition(h, &position), 1);
  EXPECT_EQ(position, 0);
  EXPECT_EQ(VelkRead(h, &r, 0), -3);
  int count = -1;
  ASSERT_EQ(VelkGetFileInfo(h, 2, &count), 1);
  EXPECT_EQ(count, 0);
}

TEST_P(Maintenance, PurgeOfAFileWithALimitZeroFillsTheLimit) {
  const int h = OpenIndexed(3, 5);
  ASSERT_EQ(VelkFileLock(h), 1);
  ASSERT_EQ(VelkPurge(h), 1);
  // The limit of 5 records of 4 bytes gives 20 bytes after the 512-byte header, so this purge
  // grows the file from 524 to 532 bytes.
  EXPECT_EQ(fs::file_size(path_), 512u + 20u);
  EXPECT_EQ(velk::testing::FileBytes(path_, 512, 20), std::vector<uint8_t>(20, 0));
  EXPECT_EQ(velk::testing::FileBytes(path_, 14, 4), std::vector<uint8_t>(4, 0));
}

TEST_P(Maintenance, FileTimesRoundTrip) {
  const int h = OpenIndexed();
  uint64_t written = 0, accessed = 0;
  // Kind 1 is the modification time and kind 2 the access time, both in whole seconds since 1970.
  ASSERT_EQ(VelkGetFileTime(h, &written, 1), 1);
  ASSERT_EQ(VelkGetFileTime(h, &accessed, 2), 1);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(written, uint64_t(st.st_mtime));
  EXPECT_EQ(accessed, uint64_t(st.st_atime));

  ASSERT_EQ(VelkSetFileTime(h, written, 1), 1) << "setting the value read changes nothing";
  uint64_t again = 0;
  ASSERT_EQ(VelkGetFileTime(h, &again, 1), 1);
  EXPECT_EQ(again, written);

  const uint64_t moment = 1000000000;  // 2001-09-09 01:46:40 UTC
  ASSERT_EQ(VelkSetFileTime(h, moment, 1), 1);
  // The 60 seconds between the two times would expose a call that set or read the wrong one.
  ASSERT_EQ(VelkSetFileTime(h, moment + 60, 2), 1);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_mtime), moment);
  EXPECT_EQ(uint64_t(st.st_atime), moment + 60);
  ASSERT_EQ(VelkGetFileTime(h, &again, 2), 1);
  EXPECT_EQ(again, moment + 60);
}

TEST_P(Maintenance, CreationTimeIsReadWhereTheFileSystemKeepsItAndNeverSet) {
  const int h = OpenIndexed();
  uint64_t created = 0, expected = 0;
  // The platform call decides which branch applies, since not every file system records a creation
  // time.
  const int kept = velk::platform::GetPathTime(path_.c_str(), velk::platform::FileTimeKind::kCreation, &expected);
  if (kept == 0) {
    EXPECT_EQ(VelkGetFileTime(h, &created, 0), 1);
    EXPECT_EQ(created, expected);
  } else {
    EXPECT_EQ(VelkGetFileTime(h, &created, 0), -6);
  }
  EXPECT_EQ(VelkSetFileTime(h, 1000000000, 0), -6);
}

TEST_P(Maintenance, FileTimesOfAVanishedFileAndBadKinds) {
  const int h = OpenIndexed();
  uint64_t t = 0;
  EXPECT_EQ(VelkGetFileTime(h, &t, 3), -33);
  EXPECT_EQ(VelkGetFileTime(h + 1000, &t, 3), -33) << "the kind is checked before the lookup";
  EXPECT_EQ(VelkSetFileTime(h, 0, -1), -33);
  EXPECT_EQ(VelkGetFileTime(h, nullptr, 1), -196);
  // The planted descriptor stays valid after the name is removed, so the -13 below shows that the
  // time calls go by path.
  fs::remove(path_);
  EXPECT_EQ(VelkGetFileTime(h, &t, 1), -13);
  EXPECT_EQ(VelkSetFileTime(h, 5, 1), -13);
}

TEST_P(Maintenance, InformationItemsOfAnIndexedFile) {
  const int h = OpenIndexed(3, 50);
  velk::store::ChannelTable()[0].separator = -1;
  DataRef r{};
  ASSERT_EQ(VelkIndexRead(h, &r, 1, 2), 1);
  // Item 3 is the file size, 512 + 3 * 4 = 524; items 1, 2 and 4 are the record length, count and
  // limit.
  const int expected[14] = {0, 4, 3, 524, 50, 2, -1, 0, 0, 0, 0, 4, 0, 0};
  for (int which = 0; which < 14; ++which) {
    // No expected item equals 12345, so a call that returns 1 without storing a value is caught.
    int value = 12345;
    ASSERT_EQ(VelkGetFileInfo(h, which, &value), 1) << which;
    EXPECT_EQ(value, expected[which]) << "item " << which;
  }
  int value = 12345;
  EXPECT_EQ(VelkGetFileInfo(h, 14, &value), -196);
  EXPECT_EQ(VelkGetFileInfo(h, -1, &value), -196);
  // Neither refused item number, one on each side of 0 to 13, wrote to the output.
  EXPECT_EQ(value, 12345);
}

TEST_P(Maintenance, InformationItemsOfAKeyedFile) {
  velk::testing::MakeIndexedFile(path_, 4, 0, 0);  // only its length matters here
  velk::store::FileControl* file = velk::testing::PlantLocalFile(path_, velk::store::kKindKeyed);
  file->keyLength = 12;
  file->recordLength = 200;
  file->recordCount = 7;
  file->recordLimit = 0;
  file->lastKey = 3;
  // Read as a signed byte, 0xB0 is 176 - 256 = -80, the value of item 7.
  file->header[242] = 0xB0;  // FillPercent -80
  file->header[240] = 3;     // BlockSizeCode: 4 KB
  // The stamp is stored high byte first, so these four bytes give item 12.
  file->header[232] = 0x01;  // CreationStamp 0x01020304
  file->header[233] = 0x02;
  file->header[234] = 0x03;
  file->header[235] = 0x04;
  file->header[241] = 0xE2;  // FileFlags bits 1, 5, 6, 7
  file->fileFlags = 0x1D;    // bits 0, 2, 3, 4
  file->extraFlags = 0xC9;   // bits 0, 3, 6, 7
  const int h = velk::testing::PlantHandle(0, service_, file);
  // Item 6 must come back as 138, not sign-extended to a negative number.
  velk::store::ChannelTable()[0].separator = 0x8A;
  const struct {
    int which, value;
  } cases[] = {
      {0, 12}, {1, 200}, {2, 7}, {3, 512}, {4, 0}, {5, 1}, {6, 0x8A}, {7, -80},
      {8, 4}, {9, 0x01 | 0x02 | 0x04 | 0x08 | 0x10 | 0x40 | 0x80 | 0x100}, {10, 3}, {11, 0},
      {12, 0x01020304}, {13, 0x0F},
  };
  for (const auto& c : cases) {
    int value = 0;
    ASSERT_EQ(VelkGetFileInfo(h, c.which, &value), 1) << c.which;
    EXPECT_EQ(value, c.value) << "item " << c.which;
  }
  // Of the three flag bytes only bit 3 here and bit 5 of header byte 241 stay set. Neither may
  // show in item 9, while item 13 must be 0x02.
  file->fileFlags = 0x08;  // a separator byte alone
  file->extraFlags = 0;
  file->header[241] = 0x20;
  int value = 0;
  ASSERT_EQ(VelkGetFileInfo(h, 9, &value), 1);
  EXPECT_EQ(value, 0);
  ASSERT_EQ(VelkGetFileInfo(h, 13, &value), 1);
  EXPECT_EQ(value, 0x02);
}

INSTANTIATE_TEST_SUITE_P(Modes, Maintenance, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // The returned name becomes part of the test name, so a failure shows
                           // its mode.
                           return info.param ? std::string("Multithreaded") : std::string("SingleThreaded");
                         });

}  // namespace
