// The smaller commands of the velk tool, its usage errors and exit statuses.
#include <gtest/gtest.h>

#include "tools/tool_files.h"
#include "tools/tool_run.h"

namespace velk::testing {
namespace {

// Runs the tool's commands in a fresh directory and judges them by exit status, standard output
// and standard error. Status 0 is success, 1 a record that is missing or refused, and 2 a usage
// error or a file or server that cannot be used. The tests build files with create or CreateWith,
// change them with put, del or copy, and read them back through other commands. Steps within a
// test build on the files left by earlier ones, so their order matters.
TEST(ToolUsage, ExitStatusesAndMessages) {
  TempDir dir;
  // No case leaves an x.vk behind, so a message about an option shows that the command line is
  // checked before the file is opened. The err text need only occur somewhere in the output. 64001
  // is the first length above the limit.
  const struct {
    const char* args;
    int status;
    const char* err;  // expected on standard error
  } cases[] = {
      {"", 2, "usage: velk COMMAND"},
      {"frobnicate", 2, "no such command"},
      {"dump", 2, "usage: velk dump FILE"},
      {"dump a b", 2, "usage: velk dump FILE"},
      {"dump --bogus x.vk", 2, "unknown option --bogus"},
      {"dump x.vk --key", 2, "needs a value"},
      {"create x.vk", 2, "needs --record-length"},
      {"create x.vk --record-length 64001", 2, "above 64000"},
      {"dump missing.vk", 2, "VelkOpen missing.vk failed with -13 (error 12: File does not exist"},
      {"create x.vk --record-length 10 --keys '[0:1:'", 2, "error 46"},
      {"get missing.vk 'k\\q'", 2, "a backslash must start"},
      {"dump x.vk --server 127.0.0.1:1", 2, "VelkCreateService 127.0.0.1:1 failed with -87"},
      {"dump x.vk --server localhost", 2, "--server takes HOST:PORT"},
      {"dump x.vk --ca ca.pem", 2, "need --server"},
      {"dump x.vk --user me", 2, "need --server"},
      {"check x.vk --server 127.0.0.1:1", 2, "local files only"},
  };
  for (const auto& c : cases) {
    const ToolResult result = RunTool(dir, c.args);
    EXPECT_EQ(result.status, c.status) << c.args;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << c.args << ": " << result.err;
    // A failing command must keep standard output empty, so that its message cannot be taken for
    // data.
    EXPECT_EQ(result.out, "") << c.args;
  }
  EXPECT_EQ(RunTool(dir, "help").status, 0);
  const ToolResult help = RunTool(dir, "help rebuild");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: velk rebuild FILE"), std::string::npos);
  EXPECT_EQ(RunTool(dir, "scan --help").status, 0);
  EXPECT_EQ(RunTool(dir, "help nothing").status, 2);
}

TEST(ToolRecords, PutGetScanDelOnAFileWithAnOutsideKey) {
  TempDir dir;
  // The first key stands outside the data and is given on the command line; key 1 is taken from
  // the data itself.
  ASSERT_EQ(RunTool(dir, "create c.vk --record-length 40 --key-length 8 --keys '8,[\"City\":0:1:6]'").status, 0);
  // Stored out of key order, so the sorted scans below cannot come from the order of writing.
  for (const char* entry : {"k3 LONDON three", "k1 PARIS\x01one", "k2 BERLIN two"}) {
    const std::string text = entry;
    // Splits at the first space only: the data keeps its own spaces, as in LONDON three.
    const size_t space = text.find(' ');
    ASSERT_EQ(RunTool(dir, "put c.vk " + text.substr(0, space), text.substr(space + 1)).status, 0) << entry;
  }
  // Refused without --replace, replaced with it.
  EXPECT_EQ(RunTool(dir, "put c.vk k2", "BERLIN again").status, 1);
  // The new data still starts with BERLIN, so the order by key 1 expected below is unchanged.
  EXPECT_EQ(RunTool(dir, "put c.vk k2 --replace", "BERLIN again").status, 0);
  EXPECT_EQ(RunTool(dir, "put c.vk", "no key").status, 2);

  EXPECT_EQ(RunTool(dir, "get c.vk k1 --raw").out.substr(0, 9), "PARIS\x01one");
  const ToolResult line = RunTool(dir, "get c.vk k1");
  // The nine data bytes are followed by zero bytes up to the fixed length 40. Without --raw they
  // appear escaped, and the first \x00 ends the 19 characters compared.
  EXPECT_EQ(line.out.substr(0, 19), "k1\tPARIS\\x01one\\x00");
  EXPECT_EQ(RunTool(dir, "get c.vk LONDON --key 1 --raw").out.substr(0, 12), "LONDON three");
  EXPECT_EQ(RunTool(dir, "get c.vk k9").status, 1);

  auto keys = [&](const std::string& args) {
    std::string out = RunTool(dir, "scan c.vk " + args).out, result;
    // Takes the first two characters of each line, the key. The output must end in a newline,
    // since the last one moves at to the end of the text and stops the loop.
    for (size_t at = 0; at < out.size(); at = out.find('\n', at) + 1) result += out.substr(at, 2) + " ";
    return result;
  };
  EXPECT_EQ(keys(""), "k1 k2 k3 ");
  EXPECT_EQ(keys("--reverse"), "k3 k2 k1 ");
  EXPECT_EQ(keys("--key 1"), "k2 k3 k1 ");  // BERLIN, LONDON, PARIS
  EXPECT_EQ(keys("--key 1 --from LONDON"), "k3 k1 ");
  // M is no stored key. It falls between LONDON and PARIS, so going backwards starts at LONDON,
  // k3, and goes on to BERLIN, k2.
  EXPECT_EQ(keys("--key 1 --from M --reverse"), "k3 k2 ");
  // k15 falls between k1 and k2; going forwards starts at the next higher key. A start key that
  // exists is included in both directions, as the next line shows for reverse.
  EXPECT_EQ(keys("--from k15 --limit 1"), "k2 ");
  EXPECT_EQ(keys("--from k2 --reverse"), "k2 k1 ");

  EXPECT_EQ(RunTool(dir, "del c.vk k2").status, 0);
  EXPECT_EQ(RunTool(dir, "del c.vk k2").status, 1);
  EXPECT_EQ(keys(""), "k1 k3 ");
  EXPECT_EQ(RecordCount(dir.File("c.vk")), 2);
}

TEST(ToolFiles, CreateLikeAndCopyKeepTheLayout) {
  TempDir dir;
  const FileSpec spec = {"map", 1, 200, 0, "[\"Id\":0:1:6],[\"City\":1:1:6:\"D\"]", 0x02};
  std::vector<ModelRecord> records;
  // 3 and 100 share no factor, so i * 3 % 100 gives each id from 1000 to 1099 once but out of
  // order: i = 34 gives 102 % 100 = 2, ID1002. Cities repeat every nine records, so the second key
  // has duplicates.
  for (int i = 0; i < 100; ++i)
    records.push_back({"", "ID" + std::to_string(1000 + i * 3 % 100) + "\x8a" "CITY" + std::to_string(i % 9)});
  CreateWith(dir.File("a.vk"), spec, records);
  ASSERT_EQ(RunTool(dir, "create b.vk --like a.vk").status, 0);
  const ToolResult info = RunTool(dir, "info b.vk --json");
  ASSERT_EQ(info.status, 0);
  EXPECT_NE(info.out.find("\"keys\": \"[\\\"Id\\\":0:1:6],[\\\"City\\\":1:1:6:\\\"D\\\"]\""), std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("\"layout\": \"map-based\""), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("\"name\": \"City\", \"segments\": [{\"field\": 1, \"offset\": 1, \"length\": 6, "
                          "\"descending\": true"),
            std::string::npos)
      << info.out;
  EXPECT_EQ(RunTool(dir, "create b.vk --like a.vk").status, 2);  // exists

  ASSERT_EQ(RunTool(dir, "copy a.vk c.vk").status, 0);
  ExpectRecords(dir.File("c.vk"), spec, records, 6);
  EXPECT_EQ(RunTool(dir, "check c.vk").status, 0);
  EXPECT_EQ(RunTool(dir, "dump a.vk").out, RunTool(dir, "dump c.vk").out);
  EXPECT_EQ(RunTool(dir, "copy a.vk c.vk").status, 2);  // will not overwrite
}

}  // namespace
}  // namespace velk::testing

namespace velk::testing {
namespace {

TEST(ToolFiles, InfoCountsTheSpaceFreedByRemoves) {
  TempDir dir;
  const FileSpec spec = {"fixed", 1, 50, 0, "[1:1:4]", 0};
  std::vector<ModelRecord> records;
  // The literal is split after \x8a because d and a are hex digits and would be read as part of
  // the escape.
  for (int i = 0; i < 120; ++i) records.push_back({"", "K" + std::to_string(100 + i) + "\x8a" "data"});
  CreateWith(dir.File("f.vk"), spec, records);
  const ToolResult before = RunTool(dir, "info f.vk --json");
  EXPECT_NE(before.out.find("\"deleted-slots\": 0,"), std::string::npos) << before.out;
  // Removes K100, K102 and so on to K178, so the freed slots are not neighbours. Of 120 records 80
  // remain, with 40 slots deleted.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(RunTool(dir, "del f.vk K" + std::to_string(100 + 2 * i)).status, 0);
  const ToolResult after = RunTool(dir, "info f.vk --json");
  EXPECT_NE(after.out.find("\"record-count\": 80,"), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("\"deleted-slots\": 40,"), std::string::npos) << after.out;
  EXPECT_EQ(after.out.find("free-space"), std::string::npos) << after.out;  // no damaged chain
}

}  // namespace
}  // namespace velk::testing
