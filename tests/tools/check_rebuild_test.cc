// velk check and velk rebuild on sound and damaged files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "file_bytes.h"
#include "tools/tool_files.h"
#include "tools/tool_run.h"

namespace velk::testing {
namespace {

uint32_t BigEndian32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

void Overwrite(const std::string& path, uint64_t at, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(file, nullptr);
  std::fseek(file, long(at), SEEK_SET);
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

std::vector<ModelRecord> Customers(int count) {
  std::vector<ModelRecord> records;
  for (int i = 0; i < count; ++i) {
    char data[64];
    std::snprintf(data, sizeof data, "C%05d\x8a%s\x8a", (i * 7919) % 100000, i % 2 ? "LONDON" : "PARIS");
    records.push_back({"", std::string(data) + AllBytes().substr(size_t(i % 50), 30)});
  }
  return records;
}

const FileSpec kFixed = {"fixed", 1, 120, 0, "[0:1:6],[\"City\":1:1:6]+[0:1:6]", 0};
const FileSpec kMap = {"map", 1, 120, 0, "[0:1:6],[\"City\":1:1:6]+[0:1:6]", 0x02};

// Overwrites the entries of both keys' root blocks, keeping each block's
// type and address bytes: the key trees are broken, every record is intact.
void DamageKeyRoots(const std::string& path) {
  const std::vector<uint8_t> header = ReadFileBytes(path, 0, 512);
  for (const size_t key : {0u, 1u}) {
    const uint32_t root = BigEndian32(header, 40 + 4 * key);
    ASSERT_NE(root, 0u);
    Overwrite(path, root + 8, std::string(56, '\x5a'));
  }
}

// Makes the record with key `key` unreadable: in a fixed-record file its
// data length runs past the slot, in a map-based file its slot offset past
// the block.
void DamageRecord(const std::string& path, const FileSpec& spec, const std::string& key) {
  int handle = 0, blockKB = 0;
  ASSERT_GE(VelkOpen(TestService(), &handle, path.c_str(), 0, nullptr, nullptr, 4), 0);
  DataRef keyRef = {int32_t(key.size()), const_cast<char*>(key.data())};
  int64_t number = -1;
  ASSERT_EQ(VelkGetKeyPosition(handle, &keyRef, 0, &number), 1);
  VelkGetFileInfo(handle, 8, &blockKB);
  VelkClose(handle);
  const uint64_t blockSize = uint64_t(blockKB) * 1024;
  if (spec.options & 0x02) {
    const uint64_t address = uint64_t(number) + 512;
    Overwrite(path, (address & ~uint64_t(0xFF)) + 6 + 2 * (address & 0xFF), "\x7f\xff");
  } else {
    Overwrite(path, 512 + blockSize + uint64_t(number) * (spec.recordLength + 3) + 1, "\x7f\xff");
  }
}

TEST(Check, SoundFilesPassAndDamagedOnesFail) {
  TempDir dir;
  CreateWith(dir.File("keyed.vk"), kFixed, Customers(200));
  CreateWith(dir.File("indexed.vk"), {"indexed", 2, 32, 0, nullptr, 0}, {{"", "one"}, {"", "two"}});
  EXPECT_EQ(RunTool(dir, "check keyed.vk").status, 0);
  EXPECT_EQ(RunTool(dir, "check indexed.vk").status, 0);

  DamageKeyRoots(dir.File("keyed.vk"));
  const ToolResult keyed = RunTool(dir, "check keyed.vk --json");
  EXPECT_EQ(keyed.status, 1);
  EXPECT_NE(keyed.out.find("\"ok\": false"), std::string::npos) << keyed.out;
  // The indexed file loses its second record.
  std::filesystem::resize_file(dir.File("indexed.vk"), 512 + 40);
  const ToolResult indexed = RunTool(dir, "check indexed.vk");
  EXPECT_EQ(indexed.status, 1);
  EXPECT_NE(indexed.out.find("need 576"), std::string::npos) << indexed.out;

  Spit(dir.File("text.vk"), std::string(600, 'x'));
  EXPECT_EQ(RunTool(dir, "check text.vk").status, 1);
  EXPECT_EQ(RunTool(dir, "check missing.vk").status, 2);
}

TEST(Rebuild, DamagedKeyTreesLoseNoRecord) {
  for (const FileSpec* spec : {&kFixed, &kMap}) {
    SCOPED_TRACE(spec->name);
    TempDir dir;
    const auto records = Customers(300);
    CreateWith(dir.File("a.vk"), *spec, records);
    DamageKeyRoots(dir.File("a.vk"));
    ASSERT_EQ(RunTool(dir, "check a.vk").status, 1);

    const ToolResult copy = RunTool(dir, "rebuild a.vk -o b.vk");
    EXPECT_EQ(copy.status, 0) << copy.out << copy.err;
    ExpectRecords(dir.File("b.vk"), *spec, records, 6);
    EXPECT_EQ(RunTool(dir, "check b.vk").status, 0);

    // In place: the file is replaced and the damaged one kept beside it.
    const ToolResult inPlace = RunTool(dir, "rebuild a.vk --json");
    EXPECT_EQ(inPlace.status, 0) << inPlace.out << inPlace.err;
    EXPECT_NE(inPlace.out.find("\"recovered\": 300"), std::string::npos) << inPlace.out;
    ExpectRecords(dir.File("a.vk"), *spec, records, 6);
    EXPECT_TRUE(std::filesystem::exists(dir.File("a.vk.damaged")));
    EXPECT_EQ(RunTool(dir, "dump a.vk").out, RunTool(dir, "dump b.vk").out);
  }
}

TEST(Rebuild, UnreadableRecordIsReportedAndTheRestRecovered) {
  for (const FileSpec* spec : {&kFixed, &kMap}) {
    SCOPED_TRACE(spec->name);
    TempDir dir;
    auto records = Customers(300);
    CreateWith(dir.File("a.vk"), *spec, records);
    const size_t victim = 137;
    DamageRecord(dir.File("a.vk"), *spec, records[victim].data.substr(0, 6));
    const ToolResult result = RunTool(dir, "rebuild a.vk -o b.vk");
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.out.find("unreadable"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("299 records recovered"), std::string::npos) << result.out;
    records.erase(records.begin() + victim);
    ExpectRecords(dir.File("b.vk"), *spec, records, 6);
  }
}

}  // namespace
}  // namespace velk::testing

namespace velk::testing {
namespace {

// A process that dies while it holds a file exclusively leaves changed
// blocks half written and its rollback journal live; check sees the file as
// the library will, back at its last clean point.
TEST(Check, AFileLeftByAKilledWriterIsCheckedAfterItsRollBack) {
  TempDir dir;
  const std::string path = dir.File("torn.vk");
  CreateWith(path, kFixed, Customers(10));
  const pid_t child = ::fork();
  if (child == 0) {
    int service = 0, handle = 0;
    VelkLibInit(0);
    VelkCreateService(&service, nullptr, 0, 0, nullptr, nullptr, nullptr);
    VelkOpen(service, &handle, path.c_str(), 0, nullptr, nullptr, VELK_OPEN_EXCLUSIVE);
    // Far more blocks than the cache holds: some reach the disk, the rest
    // die with the process.
    for (const ModelRecord& record : Customers(3000)) {
      DataRef data = {int32_t(record.data.size()), const_cast<char*>(record.data.data())};
      VelkWrite(handle, &data, 1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(std::filesystem::exists(path + ".vkj"));
  const ToolResult result = RunTool(dir, "check torn.vk");
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(RecordCount(path), 10);
}

}  // namespace
}  // namespace velk::testing
