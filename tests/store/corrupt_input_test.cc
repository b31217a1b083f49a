// Hostile headers and blocks: every one gives an error number or a checked
// result, never a crash or an out-of-bounds access (run under the sanitizers).
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/block_cache.h"
#include "store/directory_record.h"
#include "store/file_open.h"
#include "store/keyed_file_list.h"
#include "store/update_protocol.h"
#include "store_test_support.h"
#include "tests/platform/fault_platform.h"

namespace velk::store {
namespace {

using testing::ErrorOf;
using testing::TempDir;

// Error numbers a corrupt file may give here.
bool IsStoreError(int number) {
  switch (number) {
    case -1:  // accepted
    case 3: case 16: case 17: case 104: case 105: case 106: case 107: case 111: case 114: case 117:
      return true;
    default:
      return number >= 256;  // a C-runtime error
  }
}

TEST(CorruptInput, RandomHeadersAndBlocks) {
  testing::ResetSettings();
  TempDir dir;
  const std::string path = dir.File("CUST");
  std::mt19937 random(20240601);
  auto byte = [&] { return static_cast<uint8_t>(random()); };
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> bytes(512 + 4 * 1024);
    for (uint8_t& b : bytes) b = byte();
    std::memcpy(bytes.data(), "[Dqekey]", 8);
    // Keep some rounds plausible so that the block checks are reached.
    if (round % 2 == 0) bytes[240] = byte() % 4;
    if (round % 3 == 0) bytes[248] = 0;
    std::filesystem::remove(path);
    testing::WriteBytes(path, bytes);
    int fd = platform::OpenFile(path.c_str(), platform::Access::kReadWrite, platform::Share::kFull);
    ASSERT_GE(fd, 0);
    std::unique_ptr<FileControl> file;
    int opened = ErrorOf([&] { file = CreateKeyedControl(fd, path, bytes.data()); });
    ASSERT_TRUE(IsStoreError(opened)) << opened;
    if (file != nullptr) {
      Channel channel;
      file->channel = &channel;
      for (int read = 0; read < 8; ++read) {
        uint32_t address = read < 4 ? 512 + read * 1024 : static_cast<uint32_t>(random());
        if (read == 6) address = 512 + (random() % 4) * 1024 + (random() % 4) * 256;
        const int wanted[] = {kWantAnyType, 0xFE, 0x80, 0xFC};
        int result = ErrorOf([&] { ReadBlock(*file, address, wanted[read % 4]); });
        EXPECT_TRUE(IsStoreError(result)) << result << " at " << address;
      }
      int ended = ErrorOf([&] { EndCall(*file); });
      EXPECT_TRUE(IsStoreError(ended)) << ended;
      file->handleCount = 0;
      ErrorOf([&] { ReleaseKeyedFile(*file, channel); });
    }
    platform::CloseFile(fd);
  }
}

TEST(CorruptInput, RandomDirectoryBlocks) {
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> block(1024);
    for (uint8_t& b : block) b = static_cast<uint8_t>(random());
    int result = ErrorOf([&] {
      DirectoryRecordPlace place = LocateDirectoryRecord(block.data(), block.size(), random() & 0xFFFF);
      ASSERT_LE(place.start + place.length, block.size());
      ASSERT_GE(place.length, 10u);
    });
    EXPECT_TRUE(result == -1 || result == 111 || result == 114) << result;
  }
}

// Every write of the release fails in turn (an I/O error, then a short
// write): the first failure is the one reported, and the release still
// empties the pool, unlists the file and gives the header lock back.
TEST(CorruptInput, ReleaseStillFreesEverythingWhenAWriteFails) {
  testing::ResetSettings();
  TempDir dir;
  const std::string path = dir.File("CUST");
  velk::testing::FaultPlatform faults;
  for (const bool shortWrite : {false, true}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE((shortWrite ? "short write " : "failed write ") + std::to_string(n));
      testing::MakeKeyedFile(path, testing::KeyedSpec{.endOfFile = 1536},
                             {{512, testing::BlockBytes(1024, 0xFE, 512)}});
      int fd = platform::OpenFile(path.c_str(), platform::Access::kReadWrite, platform::Share::kFull);
      ASSERT_GE(fd, 0);
      std::vector<uint8_t> head = testing::ReadBytes(path, 0, 256);
      std::unique_ptr<FileControl> file = CreateKeyedControl(fd, path, head.data());
      AddKeyedFile(*file);
      Channel channel;
      SetUpKeyedChannel(*file, channel);
      BlockBuffer& block = ReadBlock(*file, 512, 0xFE);
      block.data[600] ^= 0xFF;
      const uint8_t changed = block.data[600];
      block.dirty = true;
      file->handleCount = 0;
      int released;
      {
        velk::testing::ScopedPlatform use(faults);
        if (shortWrite) {
          faults.ShortNth(velk::testing::Fault::kWrite, n, 10);
        } else {
          faults.FailNth(velk::testing::Fault::kWrite, n, EIO);
        }
        released = ErrorOf([&] { ReleaseKeyedFile(*file, channel); });
      }
      const bool fired = faults.Fired();
      faults.Clear();
      EXPECT_EQ(released, fired ? 8 : -1);
      EXPECT_TRUE(file->pool.empty());
      EXPECT_EQ(KeyedFileListHead(), nullptr);
      EXPECT_TRUE(testing::HeaderLockFree(path));
      platform::CloseFile(fd);
      if (!fired) {
        // The run without a fault wrote the changed block.
        EXPECT_EQ(testing::ReadBytes(path, 512 + 600, 1)[0], changed);
        EXPECT_GT(n, 1) << "the release wrote nothing";
        break;
      }
      ASSERT_LT(n, 20) << "the release never ends without a write";
    }
  }
}

}  // namespace
}  // namespace velk::store
