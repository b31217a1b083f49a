// VelkFileCreate through the C interface: the argument checks in their
// order, the file it leaves on disk (header, items, key names in the
// directory), and that nothing of the creation stays open afterwards.
#include "file_bytes.h"
#include "temp_dir.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/channel.h"
#include "store/open_files.h"
#include "test_support.h"
#include "velk.h"

namespace {

std::vector<uint8_t> ReadAt(const std::string& path, uint64_t at, size_t count) {
  return velk::testing::ReadFileBytes(path, at, count);
}

// The bytes are big-endian, so 00 00 00 64 gives 100. Each byte is cast before its shift because a
// uint8_t would otherwise be promoted to int, where a first byte of 0x80 or more shifted by 24
// does not fit. The index is unchecked: at + 3 must lie inside b.
uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint32_t Be16(const std::vector<uint8_t>& b, size_t at) { return uint32_t(b[at]) << 8 | b[at + 1]; }

// The entries of a fixed-record file's directory, following next links from
// the head (read with the documented layouts, not the store's code).
std::vector<std::string> DirectoryEntries(const std::string& path) {
  const std::vector<uint8_t> h = ReadAt(path, 0, 256);
  // Byte 240 holds the block size in KB less one, so 4 means 5120 bytes.
  const uint32_t size = (h[240] + 1) * 1024;
  std::vector<std::string> entries;
  uint32_t address = Be32(h, 243);
  // A next link of 0 ends the chain. The guard stops after 100 entries, so that a damaged chain
  // that loops fails the comparison instead of hanging the test.
  for (int guard = 0; address != 0 && guard < 100; ++guard) {
    // An address packs two values: the low byte is a slot number and the rest is the block's file
    // offset. 0x0A01 means slot 1 of the block at 0x0A00, whose offset word is at byte 6 + 2 * 1 =
    // 8.
    const std::vector<uint8_t> block = ReadAt(path, address & ~0xFFu, size);
    const uint32_t offset = Be16(block, 6 + 2 * (address & 0xFF));
    // Slot offsets count from the end of the block's 6-byte head, not from its start.
    const size_t at = 6 + offset;
    const uint32_t length = Be16(block, at + 8);
    // The stored length includes the entry's own 10-byte head, so the content ends at at + length.
    // A key entry with a four-letter name has 1 + 6 + 1 + 4 = 12 bytes of content and a length of
    // 22.
    entries.emplace_back(block.begin() + at + 10, block.begin() + at + length);
    address = Be32(block, at);
  }
  return entries;
}

// Builds the content expected of a key's directory entry, tag and name each behind a length byte.
// The tag's length is fixed at 6, so the tag must have six characters, as KEY000 does.
std::string KeyEntry(const std::string& tag, const std::string& name) {
  std::string entry;
  entry.push_back('\x06');
  entry.append(tag);
  entry.push_back(char(name.size()));
  entry.append(name);
  return entry;
}

// Each test gets its own directory and service, and runs once per library mode, the test
// parameter. The channel and open-file tables are not the fixture's own, so a test that alters
// them has to restore them.
class FileCreate : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_EQ(VelkLibInit(GetParam()), 1);
    service_ = velk::testing::CreateLocalService();
  }
  std::string Path(const std::string& name = "file") const { return dir_.File(name); }
  bool Exists(const std::string& path) const { return std::filesystem::exists(path); }

  // Nothing of a creation may stay: no open file, no handle, no header lock.
  void ExpectNothingOpen(const std::string& path) {
    EXPECT_EQ(velk::store::FirstOpenFile(), nullptr);
    for (const velk::store::Channel& c : velk::store::ChannelTable()) EXPECT_EQ(c.handle, 0);
    EXPECT_FALSE(velk::testing::RecordOf(service_)->inCall);
    // The file must exist, since the open does not create it. The lock try needs a descriptor of
    // its own: F_OFD_SETLK locks belong to the open file description, so one left behind by the
    // creation conflicts even within this process, which a classic fcntl lock would not show.
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Zeroing matters beyond tidiness: the F_OFD commands require l_pid to be 0.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = off_t(0x80000100);
    lock.l_len = 1;
    // The call does not wait, so a lock still held fails the test at once instead of blocking it.
    EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    ::close(fd);
  }

  int service_ = 0;
  velk::testing::TempDir dir_;
};

// One creation that must be refused: the arguments in the order of the call, and the code
// expected.
struct CheckCase {
  const char* what;
  int kind;
  unsigned recordLength, keyLength, maxRecords;
  const char* text;
  unsigned options, blockSizeKB;
  int result;
};

TEST_P(FileCreate, ArgumentsAreCheckedInTheirOrder) {
  // Rows that break two rules pin the order of the checks. Kind 3 with record length 70000 must
  // give -100, the kind's code, and not the range's -42.
  const CheckCase cases[] = {
      {"kind 0", 0, 10, 0, 0, nullptr, 0, 0, -100},
      {"kind 3", 3, 10, 0, 0, nullptr, 0, 0, -100},
      {"kind before ranges", 3, 70000, 0, 0, nullptr, 0, 0, -100},
      {"indexed with a key length", 2, 10, 4, 0, nullptr, 0, 0, -14},
      {"key length before ranges", 2, 70000, 4, 0, nullptr, 0, 0, -14},
      {"key length 128", 1, 10, 128, 0, nullptr, 0, 0, -42},
      {"record length 64001", 1, 64001, 0, 0, nullptr, 0, 0, -42},
      {"block size 64", 1, 10, 0, 0, nullptr, 0, 64, -42},
      {"limit 2^31", 1, 10, 0, 0x80000000u, nullptr, 0, 0, -42},
      {"range before options", 1, 10, 200, 0, nullptr, 0x01, 0, -42},
      {"option 0x01", 1, 10, 0, 0, nullptr, 0x01, 0, -196},
      {"option 0x08", 1, 10, 0, 0, nullptr, 0x08, 0, -196},
      {"option 0x20 keyed", 1, 10, 0, 0, nullptr, 0x20, 0, -33},
      {"option 0x20 indexed", 2, 10, 0, 0, nullptr, 0x20, 0, -33},
      {"0x40 with 0x80", 1, 10, 0, 0, nullptr, 0xC0, 0, -33},
      {"0x10 on an indexed file", 2, 10, 0, 0, nullptr, 0x10, 0, -33},
      {"indexed with a definition", 2, 10, 0, 0, "[0:1:4]", 0, 0, -14},
      {"outside key needs its length first", 1, 10, 10, 0, "", 0, 0, -21},
      {"wrong prefix", 1, 10, 10, 0, "8,[1:1:5]", 0, 0, -21},
      {"segment too long", 1, 300, 0, 0, "[0:1:241]", 0, 0, -42},
      {"text ends early", 1, 100, 0, 0, "[0:1:", 0, 0, -47},
      {"two automatic segments", 1, 100, 0, 0, "[0:1:4:+]+[0:5:4:#]", 0x02, 0, -81},
      {"bad hexadecimal null", 1, 100, 0, 0, "[0:1:4:N:zz]", 0x02, 0, -76},
  };
  int n = 0;
  for (const CheckCase& c : cases) {
    // A fresh path for each row keeps a file wrongly left by one case from turning the next result
    // into -13.
    const std::string path = Path("c" + std::to_string(n++));
    EXPECT_EQ(VelkFileCreate(service_, path.c_str(), c.kind, c.recordLength, c.keyLength, c.maxRecords,
                             c.text, c.options, c.blockSizeKB, 0),
              c.result)
        << c.what;
    EXPECT_FALSE(Exists(path)) << c.what;
  }
  EXPECT_EQ(VelkFileCreate(service_, nullptr, 1, 10, 0, 0, nullptr, 0, 0, 0), -196);
  EXPECT_EQ(VelkFileCreate(service_ + 1, Path().c_str(), 1, 10, 0, 0, nullptr, 0, 0, 0), -183);
  // Kind 3 is wrong as well, yet the answer is still -183: the service is looked up before the
  // kind is checked.
  EXPECT_EQ(VelkFileCreate(service_ + 1, Path().c_str(), 3, 10, 0, 0, nullptr, 0, 0, 0), -183);
  EXPECT_FALSE(velk::testing::RecordOf(service_)->inCall);
}

TEST_P(FileCreate, KeyedFileCarriesItsItemsAndKeyNames) {
  const std::string path = Path();
  // A plus joins segments into one key and a comma starts the next. The leading 10 describes the
  // outside key, number 0, so the names belong to keys 1 and 2.
  ASSERT_EQ(VelkFileCreate(service_, path.c_str(), 1, 20, 10, 0,
                           "10,[\"Name\":0:1:4:U]+[KEY:1:10],[\"Other\":0:5:3]", 0, 0, 0),
            1);
  ExpectNothingOpen(path);
  const std::vector<uint8_t> h = ReadAt(path, 0, 512);
  EXPECT_EQ(std::string(h.begin(), h.begin() + 8), "[Dqekey]");
  EXPECT_EQ(Be16(h, 8), 20u);
  EXPECT_EQ(Be16(h, 18), 10u);
  const uint8_t items[] = {0x00, 0xFF, 0x00, 0x0A, 0x01, 0x00, 0x00, 0x04, 0xFE, 0x01, 0x00, 0x00,
                           0x01, 0xFF, 0x00, 0x0A, 0x02, 0x00, 0x04, 0x03, 0xFF};
  // Only the listed bytes are compared; whatever follows the closing 0xFF is left open.
  EXPECT_EQ(std::memcmp(&h[104], items, sizeof items), 0);
  EXPECT_EQ(h[241], 0x48);  // separator given, bit 6
  EXPECT_EQ(DirectoryEntries(path), (std::vector<std::string>{"\b<header>", KeyEntry("KEY001", "Name"),
                                                              KeyEntry("KEY002", "Other")}));
}

TEST_P(FileCreate, TheLastNameOfAKeyStays) {
  const std::string path = Path();
  // There is no outside key here, so numbering starts at KEY000. First and Second name segments of
  // the same key, and only one entry per key is expected.
  ASSERT_EQ(VelkFileCreate(service_, path.c_str(), 1, 20, 0, 0,
                           "[\"First\":0:1:4]+[\"Second\":0:5:4],[\"Third\":0:9:2]", 0, 0, 0),
            1);
  EXPECT_EQ(DirectoryEntries(path), (std::vector<std::string>{"\b<header>", KeyEntry("KEY000", "Second"),
                                                              KeyEntry("KEY001", "Third")}));
}

TEST_P(FileCreate, WithoutNamesThereIsNoDirectory) {
  const std::string path = Path();
  ASSERT_EQ(VelkFileCreate(service_, path.c_str(), 1, 20, 10, 0, "10", 0, 0, 0), 1);
  ExpectNothingOpen(path);
  const std::vector<uint8_t> h = ReadAt(path, 0, 256);
  // Bytes 243 to 246 hold the address of the directory's first entry; 0 means there is none.
  EXPECT_EQ(Be32(h, 243), 0u);
  const uint8_t items[] = {0x00, 0xFF, 0x00, 0x0A, 0xFF};
  EXPECT_EQ(std::memcmp(&h[104], items, sizeof items), 0);
}

TEST_P(FileCreate, ExistingPathIsMinus13) {
  const std::string path = Path();
  ASSERT_EQ(VelkFileCreate(service_, path.c_str(), 1, 20, 0, 0, "[\"A\":0:1:4]", 0, 0, 0), 1);
  const std::vector<uint8_t> before = ReadAt(path, 0, 8192);
  EXPECT_EQ(VelkFileCreate(service_, path.c_str(), 1, 20, 0, 0, "[\"A\":0:1:4]", 0, 0, 0), -13);
  // A different kind changes nothing: the path is refused whatever would have been created there.
  EXPECT_EQ(VelkFileCreate(service_, path.c_str(), 2, 20, 0, 0, nullptr, 0, 0, 0), -13);
  EXPECT_EQ(ReadAt(path, 0, 8192), before);
  ExpectNothingOpen(path);
}

TEST_P(FileCreate, MapBasedFileWithLongRecordsGetsItsBlockSizeAndFill) {
  // Record length 5000 above 4000: 5 KB asked for (also the minimum for
  // 5000 + 10 bytes); 5000 fits the 5120 bytes of 5 KB, so the fill
  // threshold is 10 %.
  const std::string path = Path();
  ASSERT_EQ(VelkFileCreate(service_, path.c_str(), 1, 5000, 0, 100, "[0:1:8]", 0x02, 0, 0), 1);
  const std::vector<uint8_t> h = ReadAt(path, 0, 256);
  EXPECT_EQ(h[240], 4);
  EXPECT_EQ(h[241], 0x49);
  EXPECT_EQ(h[242], 10);
  EXPECT_EQ(Be32(h, 10), 100u);
  EXPECT_EQ(ReadAt(path, 512, 7), (std::vector<uint8_t>{0xFC, 0, 0, 2, 0, 0, 0xFC}));

  // A record length above 31,000 is too long for a map-based file: the file
  // is made with the fixed-record layout.
  const std::string other = Path("other");
  ASSERT_EQ(VelkFileCreate(service_, other.c_str(), 1, 31001, 0, 0, "[0:1:8]", 0x02, 0, 0), 1);
  // Bit 0 of byte 241 marks the map-based layout: it is set in the 0x49 above and must be clear
  // here.
  EXPECT_EQ(ReadAt(other, 241, 1)[0] & 0x01, 0);
}

TEST_P(FileCreate, IndexedFileIsZeroFilledToItsLimit) {
  const std::string path = Path();
  ASSERT_EQ(VelkFileCreate(service_, path.c_str(), 2, 100, 0, 5, nullptr, 0x40, 0, 0x8A), 1);
  ExpectNothingOpen(path);
  // A 512-byte header, then 5 records of 100 bytes.
  EXPECT_EQ(std::filesystem::file_size(path), 512u + 500);
  const std::vector<uint8_t> h = ReadAt(path, 0, 20);
  EXPECT_EQ(std::string(h.begin(), h.begin() + 8), "[Dqeind]");
  EXPECT_EQ(Be32(h, 10), 5u);
  EXPECT_EQ(h[18], 0x10);
  EXPECT_EQ(h[19], 0);
}

TEST_P(FileCreate, NoFreeHandleLeavesTheFileWithoutItsNames) {
  auto& table = velk::store::ChannelTable();
  for (auto& entry : table) entry.handle = -1;  // every entry taken
  const std::string path = Path();
  // EXPECT and not ASSERT, so that a wrong result still reaches the loop that frees the table;
  // entries left at -1 would spoil later tests.
  EXPECT_EQ(VelkFileCreate(service_, path.c_str(), 1, 20, 0, 0, "[\"A\":0:1:4]", 0, 0, 0), -34);
  for (auto& entry : table) entry.handle = 0;
  // The call fails, yet the file stays: a handle is needed only to add the names, after the file
  // itself is made.
  ASSERT_TRUE(Exists(path));
  EXPECT_EQ(Be32(ReadAt(path, 0, 256), 243), 0u);
  // This works only after the entries are back at 0, because it checks every handle in the table.
  ExpectNothingOpen(path);
}

INSTANTIATE_TEST_SUITE_P(Modes, FileCreate, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // The names become part of the test names, where googletest accepts
                           // only letters and digits.
                           return info.param ? std::string("Multithreaded") : std::string("SingleThreaded");
                         });

}  // namespace
