// The tool against a real velk-server on loopback: the same commands on a
// server's files give what they give on local ones.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tools/tool_run.h"

namespace velk::testing {
namespace {

#ifdef VELK_SERVER_PATH

// A velk-server serving a fresh data root on a free loopback port, stopped
// when the test ends.
class Server {
 public:
  Server() {
    const std::string portFile = dir_.File("port");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(VELK_SERVER_PATH, VELK_SERVER_PATH, "--data-root", root_.path().c_str(), "--port-file",
              portFile.c_str(), "--listen", "127.0.0.1:0", "--log-level", "error", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Bounded wait for the port file: "plain 127.0.0.1 PORT".
    for (int tries = 0; tries < 400 && port_ == 0; ++tries) {
      std::ifstream in(portFile);
      std::string kind, host;
      if (in >> kind >> host >> port_) break;
      port_ = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::string Flag() const { return " --server 127.0.0.1:" + std::to_string(port_); }
  const TempDir& root() const { return root_; }

 private:
  TempDir dir_, root_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(ToolRemote, CommandsWorkOnAServersFiles) {
  Server server;
  ASSERT_GT(server.port(), 0) << "velk-server did not start";
  TempDir dir;
  const std::string on = server.Flag();
  ASSERT_EQ(RunTool(dir, "create r.vk --record-length 40 --key-length 6 --keys '6,[\"City\":1:1:8]'" + on).status,
            0);
  for (const char* entry : {"k3 LONDON\\x01three", "k1 PARIS one", "k2 BERLIN two"}) {
    const std::string text = entry;
    const size_t space = text.find(' ');
    ASSERT_EQ(RunTool(dir, "put r.vk " + text.substr(0, space) + on, text.substr(space + 1)).status, 0);
  }
  EXPECT_EQ(RunTool(dir, "get r.vk k1 --raw" + on).out.substr(0, 9), "PARIS one");
  EXPECT_EQ(RunTool(dir, "get r.vk k9" + on).status, 1);
  const ToolResult byCity = RunTool(dir, "scan r.vk --key 1" + on);
  EXPECT_EQ(byCity.out.substr(0, 3), "k2\t") << byCity.out;
  const ToolResult info = RunTool(dir, "info r.vk --json" + on);
  EXPECT_NE(info.out.find("\"record-count\": 3"), std::string::npos) << info.out;

  // A remote dump loads into a local file and back into a new remote one,
  // and every dump is the same text.
  const ToolResult dump = RunTool(dir, "dump r.vk -o r.dump" + on);
  ASSERT_EQ(dump.status, 0) << dump.err;
  ASSERT_EQ(RunTool(dir, "load local.vk r.dump").status, 0);
  EXPECT_EQ(RunTool(dir, "dump local.vk").out, Slurp(dir.File("r.dump")));
  ASSERT_EQ(RunTool(dir, "load r2.vk r.dump" + on).status, 0);
  EXPECT_EQ(RunTool(dir, "dump r2.vk" + on).out, Slurp(dir.File("r.dump")));
  ASSERT_EQ(RunTool(dir, "copy r.vk r3.vk" + on).status, 0);
  EXPECT_EQ(RunTool(dir, "dump r3.vk" + on).out, Slurp(dir.File("r.dump")));

  // A malformed dump leaves no file on the server either.
  std::string broken = Slurp(dir.File("r.dump"));
  broken.replace(broken.find("\\end 3"), 6, "\\end 4");
  const ToolResult bad = RunTool(dir, "load bad.vk" + on, broken);
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find(":14:"), std::string::npos) << bad.err;
  EXPECT_EQ(RunTool(dir, "info bad.vk" + on).status, 2);

  EXPECT_EQ(RunTool(dir, "del r.vk k2" + on).status, 0);
  EXPECT_EQ(RunTool(dir, "del r.vk k2" + on).status, 1);
  EXPECT_EQ(RunTool(dir, "check r.vk" + on).status, 2);  // stored bytes: local files only
}

#else

TEST(ToolRemote, CommandsWorkOnAServersFiles) { GTEST_SKIP() << "velk-server is not built"; }

#endif

}  // namespace
}  // namespace velk::testing
