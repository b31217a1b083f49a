// velk dump and velk load: the round trip over every layout, and loads that
// must stop without leaving a file behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "tools/tool_files.h"
#include "tools/tool_run.h"

namespace velk::testing {
namespace {

// Key bytes at the start of every record; records of varying lengths, with
// every byte value after the keys.
std::vector<ModelRecord> Records(const FileSpec& spec, int count) {
  std::vector<ModelRecord> records;
  for (int i = 0; i < count; ++i) {
    char id[16];
    // 37 and 1000 share no factor, so the ids stay distinct for up to 1000 records while arriving
    // unsorted: 0, 37, 74, and at i = 28 back to 36.
    std::snprintf(id, sizeof id, "ID%04d", (i * 37) % 1000);
    std::string data = id;
    if (spec.kind == 2) {
      data = std::string(id) + AllBytes().substr(size_t(i) % 200, spec.recordLength - 6);
    } else if (spec.recordLength > 0) {
      // The literal is split because C is a hex digit and would otherwise be read as part of \x8a.
      data += "\x8a" "CITY" + std::to_string(i % 7) + "\x8a";
      // Asks for 40 to 129 bytes but takes no more than the record has room for. With length 100
      // the 13 bytes so far leave 87, so i = 50 asks for 90 and gets 87.
      data += AllBytes().substr(size_t(i) % 128, std::min<size_t>(spec.recordLength - data.size(), size_t(i % 90) + 40));
      // Records that continue in a further piece: up to two record lengths.
      if (spec.options & 0x04) data += AllBytes().substr(0, size_t(i % 2) * (spec.recordLength - 5));
    } else {
      // A record length of 0 leaves no room for data, so the id is carried by the key alone.
      data.clear();
    }
    // The length 3 is needed because the zero byte would end a C string after K. With the six-byte
    // id the key is 9 bytes, exactly the key length of the layouts that have one.
    std::string key = spec.keyLength > 0 ? std::string("K\x00\xff", 3) + id : "";
    records.push_back({key, data});
  }
  return records;
}

// Later tests pick entries by index: 0 for its outside key, 1 for its second key. New layouts
// belong at the end.
const FileSpec kLayouts[] = {
    {"fixed-outside-key", 1, 300, 9, "9,[\"City\":1:1:5]", 0},
    {"map-in-data", 1, 300, 0, "[0:1:6],[\"City\":1:1:5:\"D\"]+[0:3:2]", 0x02},
    {"fixed-no-separator", 1, 300, 0, "[0:1:6],[0:7:5]", 0x40},
    {"keys-only", 1, 0, 9, "9", 0},
    {"continued-records", 1, 100, 9, "9,[1:1:6]", 0x02 | 0x04},
    {"indexed", 2, 64, 0, nullptr, 0},
    {"indexed-no-separator", 2, 64, 0, nullptr, 0x40},
};

TEST(DumpLoad, RoundTripIsExactForEveryLayout) {
  for (const FileSpec& spec : kLayouts) {
    // An empty file, a single record, and enough records for the ids to wrap around and arrive
    // unsorted.
    for (const int count : {0, 1, 250}) {
      SCOPED_TRACE(std::string(spec.name) + " with " + std::to_string(count) + " records");
      TempDir dir;
      const auto records = Records(spec, count);
      CreateWith(dir.File("a.vk"), spec, records);
      const ToolResult first = RunTool(dir, "dump a.vk -o a.dump");
      ASSERT_EQ(first.status, 0) << first.err;
      const ToolResult load = RunTool(dir, "load b.vk a.dump");
      ASSERT_EQ(load.status, 0) << load.err;
      ExpectRecords(dir.File("b.vk"), spec, records, 6);
      // The record comparison does not show whether a separator is set, so the info texts must
      // either both contain this line or both lack it. Its spaces are part of the search.
      EXPECT_EQ(RunTool(dir, "info a.vk").out.find("separator        -1") == std::string::npos,
                RunTool(dir, "info b.vk").out.find("separator        -1") == std::string::npos);
      const ToolResult again = RunTool(dir, "dump b.vk");
      ASSERT_EQ(again.status, 0) << again.err;
      // Equal text also covers what the dump header says about the file, not just the records.
      EXPECT_EQ(again.out, Slurp(dir.File("a.dump")));
    }
  }
}

TEST(DumpLoad, DumpWritesThroughWhatIsNotARegularFile) {
  const FileSpec& spec = kLayouts[0];
  TempDir dir;
  CreateWith(dir.File("a.vk"), spec, Records(spec, 5));
  Spit(dir.File("target"), "old");
  // The dump must go through the link into its target. Replacing the link with a new file would
  // fail the is_symlink check and leave the old text in target.
  std::filesystem::create_symlink(dir.File("target"), dir.File("link"));
  ASSERT_EQ(RunTool(dir, "dump a.vk -o link").status, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("link")));
  EXPECT_EQ(Slurp(dir.File("target")), RunTool(dir, "dump a.vk").out);
}

TEST(DumpLoad, DumpInAlternateKeyOrderLoadsTheSameFile) {
  const FileSpec& spec = kLayouts[1];
  TempDir dir;
  CreateWith(dir.File("a.vk"), spec, Records(spec, 60));
  ASSERT_EQ(RunTool(dir, "dump a.vk --key 1 -o by-city.dump").status, 0);
  ASSERT_EQ(RunTool(dir, "load b.vk by-city.dump").status, 0);
  // The records were loaded in city order, but both files are dumped here without --key, so the
  // order of loading must leave no trace.
  EXPECT_EQ(RunTool(dir, "dump a.vk").out, RunTool(dir, "dump b.vk").out);
}

// A dump of three records whose line `bad` (1-based, in the file) is replaced
// by `text`.
std::string DumpWith(const TempDir& dir, int bad, const std::string& text) {
  const FileSpec& spec = kLayouts[0];
  // src.vk stays in the directory undamaged, since only the dump text is edited; a caller can dump
  // it again for a good copy.
  CreateWith(dir.File("src.vk"), spec, Records(spec, 3));
  std::string dump = RunTool(dir, "dump src.vk").out, edited;
  int line = 0;
  for (size_t at = 0; at < dump.size();) {
    const size_t end = dump.find('\n', at);
    // The replaced line loses its newline too, so text must bring its own; an empty text removes
    // the line altogether.
    edited += ++line == bad ? text : dump.substr(at, end - at + 1);
    at = end + 1;
  }
  return edited;
}

TEST(DumpLoad, MalformedDumpNamesTheLineAndLeavesNoFile) {
  // The header takes lines 1..9 and the empty line 10; records are 11..13,
  // the end line 14.
  const struct {
    const char* what;
    // Both the line to replace and the line the message must name. The limits are passed by one: a
    // key of 10 bytes against 9, a record of 301 against 300, an end count of 4 for three records.
    // A removed end line is reported at 14, where it was due.
    int line;
    std::string text;
  } cases[] = {
      {"bad escape", 12, "K\\x00\\xffID0037\tbad \\q escape\n"},
      {"no tab", 11, "K\\x00\\xffID0000 no tab\n"},
      {"key too long", 13, "0123456789\tdata\n"},
      {"record too long", 12, "k\t" + std::string(301, 'x') + "\n"},
      {"wrong count", 14, "\\end 4\n"},
      {"no end line", 14, ""},
      {"bad header value", 3, "record-length forty\n"},
      {"unknown header line", 9, "colour blue\n"},
      {"not a dump", 1, "hello\n"},
      {"last line without newline", 14, "\\end 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string dump = DumpWith(dir, c.line, c.text);
    const ToolResult result = RunTool(dir, "load new.vk", dump);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("standard input:" + std::to_string(c.line) + ":"), std::string::npos) << result.err;
    // rfind from position 0 tests for a prefix, so a leftover whose name merely begins with new.vk
    // is caught as well.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      EXPECT_NE(entry.path().filename().string().rfind("new.vk", 0), 0u) << entry.path();
  }
}

TEST(DumpLoad, LoadIntoAnExistingFileChecksEveryLineFirst) {
  const FileSpec& spec = kLayouts[0];
  TempDir dir;
  CreateWith(dir.File("target.vk"), spec, {});
  const std::string dump = DumpWith(dir, 13, "K\\x00\\xffID0074\tbroken \\x4\n");
  const ToolResult bad = RunTool(dir, "load target.vk", dump);
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find(":13:"), std::string::npos) << bad.err;
  EXPECT_EQ(RecordCount(dir.File("target.vk")), 0);

  const std::string good = RunTool(dir, "dump src.vk").out;
  ASSERT_EQ(RunTool(dir, "load target.vk", good).status, 0);
  EXPECT_EQ(RecordCount(dir.File("target.vk")), 3);
  // The same records again are refused by key and the failure names the line.
  const ToolResult again = RunTool(dir, "load target.vk", good);
  EXPECT_EQ(again.status, 2);
  EXPECT_NE(again.err.find(":11:"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("error 11"), std::string::npos) << again.err;
}

}  // namespace
}  // namespace velk::testing
