// Files damaged on disk: a key block whose entries are out of order ends a
// walk with a damaged-file number instead of running round for ever, and a
// header or key descriptor that no creation could have written is refused
// at open instead of being used with wrong parameters.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "verify/file_verifier.h"
#include "tests/core/keyed_call_support.h"
#include "velk.h"

namespace velk::testing {
namespace {

constexpr int kMapBased = 0x02;
constexpr int kRecords = 400;
constexpr int kTwoBack = -1;  // ExecuteDirection moves count - 1 entries

uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

class DamagedFiles : public KeyedCallTest {
 protected:
  // 400 records: a 6-digit id as key 0, a scrambled 4-digit tag as key 1.
  std::string MakeWalkFile(int options) {
    const std::string path = Path("walk");
    EXPECT_EQ(VelkFileCreate(service_, path.c_str(), 1, 30, 0, 0, "[0:1:6],[0:7:4]", unsigned(options), 1, 0), 1);
    const int h = Open(path);
    for (int i = 0; i < kRecords; ++i) {
      char data[32];
      std::snprintf(data, sizeof data, "%06d%04d rest", i, (i * 7919) % 10000);
      DataRef r{int32_t(std::string(data).size()), data};
      EXPECT_EQ(VelkWrite(h, &r, 0), 1);
    }
    Close(h);
    return path;
  }

  // What VelkFileCreate is given for a keyed file.
  struct Definition {
    int recordLength, keyLength, options;
    const char* text;
  };

  // A keyed file made from `d`, opened and closed once.
  void MakeSound(const std::string& path, const Definition& d) {
    ASSERT_EQ(VelkFileCreate(service_, path.c_str(), 1, unsigned(d.recordLength), unsigned(d.keyLength), 0, d.text,
                             unsigned(d.options), 0, 0),
              1);
    const int h = Open(path);
    ASSERT_GT(h, 0);
    Close(h);
  }

  // Lowers the first key byte of entry 4 of the first leaf of `key` below
  // entry 3's: one byte, and the leaf is out of order.
  void DisorderFirstLeaf(const std::string& path, int key, int keySize) {
    const auto header = ReadFileBytes(path, 0, 256);
    const uint32_t blockSize = (uint32_t(header[240]) + 1) * 1024;
    uint32_t block = Be32(header, 40 + 4 * size_t(key));
    ASSERT_NE(block, 0u);
    const size_t entry = size_t(keySize) + 5;
    for (int depth = 0; depth < 16; ++depth) {
      const auto b = ReadFileBytes(path, block, blockSize);
      const int32_t pointer = int32_t(Be32(b, 6));
      if (pointer <= 0) break;
      block = uint32_t(pointer);
    }
    const auto leaf = ReadFileBytes(path, block, blockSize);
    ASSERT_GT((leaf[4] << 8 | leaf[5]), 6);
    WriteFileBytes(path, block + 6 + 4 * entry + 5, {uint8_t(leaf[6 + 3 * entry + 5] - 1)});
    EXPECT_FALSE(velk::keyed::VerifyKeyedFile(path).ok);
  }

  // Walks key `key` forward with sequential reads, or back from its end one
  // entry at a time, until a step fails; returns the failing code and counts
  // the steps taken.
  int Walk(int handle, int key, bool backward, int* steps) {
    DataRef r{0, nullptr};
    DataRef k{backward ? (key == 0 ? 6 : 4) : 0, const_cast<char*>("999999")};
    VelkKeySeek(handle, &k, key);
    *steps = 0;
    for (int i = 0; i < 20 * kRecords; ++i) {
      // Back: two entries back, then one forward with the read.
      const int moved = backward ? VelkExecuteDirection(handle, kTwoBack) : 1;
      if (moved != 1) return moved;
      const int result = VelkRead(handle, &r, 1);
      if (result != 1) return result;
      ++*steps;
    }
    return 1;
  }
};

TEST_P(DamagedFiles, AWalkOverDisorderedEntriesEndsWithADamagedFileError) {
  struct Case {
    int options, key, keySize;
    bool backward;
  };
  for (const Case c : {Case{kMapBased, 1, 8, false}, Case{0, 1, 8, true}, Case{0, 0, 6, true},
                       Case{kMapBased, 0, 6, false}}) {
    SCOPED_TRACE(::testing::Message() << "options " << c.options << " key " << c.key << " back " << c.backward);
    const std::string path = MakeWalkFile(c.options);
    int steps = 0;
    const int sound = Open(path);
    EXPECT_EQ(Walk(sound, c.key, c.backward, &steps), -3);  // error 2, the end
    EXPECT_EQ(steps, kRecords);
    Close(sound);
    DisorderFirstLeaf(path, c.key, c.keySize);
    const int h = Open(path);
    ASSERT_GT(h, 0);
    EXPECT_EQ(Walk(h, c.key, c.backward, &steps), -107) << steps;  // error 106, bad key block
    EXPECT_LE(steps, kRecords) << steps;
    Close(h);
    ASSERT_EQ(VelkErase(service_, path.c_str()), 1);
  }
}

TEST_P(DamagedFiles, AnIndexedHeaderThatNoCreationWritesIsRefusedAtOpen) {
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  };
  for (const Case c : {Case{"record length 65,320", 8, 0xFF}, Case{"record length 64,296", 8, 0xFB}, Case{"negative record limit", 10, 0x80},
                       Case{"negative record count", 14, 0xFF}}) {
    SCOPED_TRACE(c.what);
    const std::string path = Path("indexed");
    ASSERT_EQ(VelkFileCreate(service_, path.c_str(), 2, 40, 0, 20, nullptr, 0, 0, 0), 1);
    const int sound = Open(path);
    ASSERT_GT(sound, 0);
    Close(sound);
    std::vector<uint8_t> header = ReadFileBytes(path, 0, 20);
    header[c.at] = c.value;
    WriteFileBytes(path, 0, header);
    EXPECT_EQ(Open(path), -18);  // error 17, invalid file contents
    ASSERT_EQ(VelkErase(service_, path.c_str()), 1);
  }
}

TEST_P(DamagedFiles, AKeyedHeaderThatNoCreationWritesIsRefusedAtOpen) {
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  };
  for (const Case c : {Case{"negative record count", 14, 0x80}, Case{"negative record limit", 10, 0xF0},
                       Case{"key 1 root inside the header", 46, 0x01}, Case{"directory head at 3", 246, 0x03},
                       Case{"free chain inside the header", 30, 0x01}}) {
    SCOPED_TRACE(c.what);
    const std::string path = MakeWalkFile(0);
    std::vector<uint8_t> header = ReadFileBytes(path, 0, 256);
    if (c.at == 46) header[44] = header[45] = header[47] = 0;  // root 0x00000100
    if (c.at == 246) header[243] = header[244] = header[245] = 0;
    if (c.at == 30) header[28] = header[29] = header[31] = 0;
    header[c.at] = c.value;
    WriteFileBytes(path, 0, header);
    EXPECT_EQ(Open(path), -18);  // error 17, invalid file contents
    ASSERT_EQ(VelkErase(service_, path.c_str()), 1);
  }
}

// Key 0 of a file with a 10-byte outside key names field 253 instead of the
// outside key (one bit of header byte 105). Used as it stands, every record
// would get the same empty key 0: a replace of one key would return 1 and
// the old record would read back.
TEST_P(DamagedFiles, AKeyZeroNamingADataFieldInsteadOfTheOutsideKeyIsRefused) {
  const std::string path = Path("outside");
  ASSERT_EQ(VelkFileCreate(service_, path.c_str(), 1, 20, 10, 0, "10,[1:1:4]", 0, 0, 0), 1);
  int h = Open(path);
  ASSERT_GT(h, 0);
  for (const char* key : {"alpha00000", "beta000000"}) {
    DataRef k{10, const_cast<char*>(key)};
    DataRef r{8, const_cast<char*>("data old")};
    ASSERT_EQ(VelkKeyWrite(h, &r, &k, 0), 1);
  }
  Close(h);
  ASSERT_EQ(ReadFileBytes(path, 104, 4), (std::vector<uint8_t>{0x00, 0xFF, 0x00, 0x0A}));
  WriteFileBytes(path, 105, {0xFD});
  EXPECT_EQ(Open(path), -18);  // error 17, invalid file contents
  WriteFileBytes(path, 105, {0xFF});
  h = Open(path);
  ASSERT_GT(h, 0);
  DataRef k{10, const_cast<char*>("beta000000")};
  DataRef r{8, const_cast<char*>("data new")};
  EXPECT_EQ(VelkKeyWrite(h, &r, &k, 1), 1);
  DataRef back{0, nullptr};
  ASSERT_EQ(VelkKeyRead(h, &back, &k, 0, 0), 1);
  EXPECT_EQ(std::string(static_cast<const char*>(back.data), 8), "data new");
}

// A file made by VelkFileCreate opens; the same file with one byte of its
// key descriptor items changed (bits flipped) opens with error 17. Items
// start at header byte 104, four bytes each; byte 241 is FileFlags.
TEST_P(DamagedFiles, KeyDescriptorItemsThatNoCreationWritesAreRefusedAtOpen) {
  constexpr int kMap = kMapBased;
  struct Case {
    const char* what;
    Definition made;
    size_t at;
    uint8_t flip;
  };
  std::string thirtyThree;  // 33 one-byte segments of key 0
  for (int i = 1; i <= 33; ++i) thirtyThree += (i > 1 ? "+[0:" : "[0:") + std::to_string(i) + ":1]";
  const Case cases[] = {
      {"outside key marked descending", {20, 10, 0, "10,[1:1:4]"}, 107, 0x80},
      {"outside key shorter than KeyLength", {20, 10, 0, "10,[1:1:4]"}, 107, 0x03},
      {"outside key named without one", {20, 0, 0, "[0:1:6],[0:7:4]"}, 109, 0xFF},
      {"a key number skipped", {20, 0, 0, "[0:1:6],[0:7:4]"}, 108, 0x03},
      {"outside key segment longer than KeyLength", {40, 10, 0, "10,[1:1:4]+[KEY:1:4]"}, 115, 0x0F},
      {"a segment ending past byte 3,839", {4000, 0, 0, "[0:3830:6]"}, 106, 0x08},
      {"a key longer than 240 bytes", {300, 0, 0, "[0:1:120]+[0:121:120]"}, 107, 0x01},
      {"an undefined flag bit", {20, 0, 0, "[0:1:6:U]"}, 109, 0x80},
      {"an extension without flags", {20, 0, 0, "[0:1:6:U]"}, 109, 0x01},
      {"duplicates on an alternate key", {20, 0, 0, "[0:1:6],[0:7:4:U]"}, 113, 0x20},
      {"upper and lower case", {20, 0, 0, "[0:1:6:C]"}, 109, 0x04},
      {"N with K", {20, 0, kMap, "[0:1:6],[0:7:4:N]"}, 114, 0x01},
      {"an undefined type", {20, 0, kMap, "[0:1:6:+]"}, 110, 0x10},
      {"automatic number without reversal", {20, 0, kMap, "[0:1:4:I]"}, 109, 0x10},
      {"automatic number on a field", {20, 0, kMap, "[0:1:4:I]"}, 105, 0x01},
      {"type B reversed", {20, 0, kMap, "[0:1:4],[0:5:2:B.3]"}, 113, 0x10},
      {"type B digit count above 9", {20, 0, kMap, "[0:1:4],[0:5:2:B.3]"}, 115, 0x09},
      {"a null byte without N or K", {20, 0, 0, "[0:1:6:U]"}, 111, 0x20},
      {"two automatically numbered segments", {20, 0, kMap, "[0:1:4:+],[0:5:4:-]"}, 118, 0x30},
      {"reversal on a fixed-record file", {20, 0, 0, "[0:1:6:U]"}, 109, 0x10},
      {"items said to continue that do not", {20, 0, 0, "[0:1:6]"}, 241, 0x02},
      {"33 items said to end in the first part", {40, 0, 0, thirtyThree.c_str()}, 241, 0x02},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path("items");
    ASSERT_NO_FATAL_FAILURE(MakeSound(path, c.made));
    const uint8_t was = ReadFileBytes(path, c.at, 1)[0];
    WriteFileBytes(path, c.at, {uint8_t(was ^ c.flip)});
    const int damaged = Open(path);
    EXPECT_EQ(damaged, -18);  // error 17, invalid file contents
    if (damaged > 0) Close(damaged);
    ASSERT_EQ(VelkErase(service_, path.c_str()), 1);
  }
}

// Descriptors at the edges of what creation writes open and take records.
TEST_P(DamagedFiles, EveryKindOfDescriptorCreationWritesOpens) {
  std::string sixteenKeys = "[0:1:2]";
  for (int k = 1; k < 16; ++k) sixteenKeys += ",[0:" + std::to_string(2 * k + 1) + ":2]";
  const Definition cases[] = {
      {20, 0, 0, nullptr},
      {20, 10, 0, "10"},
      {40, 10, 0, "10,[KEY:5:10:D]+[2:1:4:UCT]"},
      {20, 0, 0, "0,10,[1:1:4:L]"},
      {40, 0, kMapBased, sixteenKeys.c_str()},
      {3839, 0, 0, "[0:1:120]+[0:121:120],[253:3834:6:A]"},
      {0, 0, kMapBased, "[0:1:4:I],[0:5:4:BN:41]+[0:9:2:B.9],[0:11:4:K:20Z],[0:15:4:-S]"},
      {31500, 0, kMapBased, "[0:1:6:S]"},
  };
  for (const Definition& d : cases) {
    SCOPED_TRACE(d.text ? d.text : "null");
    const std::string path = Path("edges");
    ASSERT_NO_FATAL_FAILURE(MakeSound(path, d));
    ASSERT_EQ(VelkErase(service_, path.c_str()), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, DamagedFiles, ::testing::Values(0), ModeName);

}  // namespace
}  // namespace velk::testing
