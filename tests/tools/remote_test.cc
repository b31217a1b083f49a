// The tool against a real velk-server on loopback: the same commands on a
// server's files give what they give on local ones.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "remote/test_certificates.h"
#include "tools/tool_run.h"

namespace velk::testing {
namespace {

#ifdef VELK_SERVER_PATH

// A velk-server serving a fresh data root on a free loopback port, stopped
// when the test ends.
class Server {
 public:
  // `extra` are further flags: --listen-tls, --auth, ...; without them the
  // server listens plainly and admits everyone.
  explicit Server(std::vector<std::string> extra = {"--listen", "127.0.0.1:0"}) {
    const std::string portFile = dir_.File("port");
    std::vector<std::string> args = {VELK_SERVER_PATH, "--data-root", root_.path(), "--port-file", portFile,
                                     "--log-level", "error"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execv(VELK_SERVER_PATH, argv.data());
      ::_exit(127);
    }
    // Bounded wait for the port file: "plain|tls 127.0.0.1 PORT".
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

// TLS with the server verified against a CA file, and a token that admits
// the client: the --tls, --ca, --user and --secret-file options.
TEST(ToolRemote, TlsAndATokenFromAFile) {
  TempDir keys;
  const Identity identity(keys.path(), "velk-server", "IP:127.0.0.1");
  identity.WriteKey(keys.File("server.key"));
  const std::string token(64, 'a');
  Spit(keys.File("tokens"), token + "\n");
  ::chmod(keys.File("tokens").c_str(), 0600);
  Spit(keys.File("secret"), token + "\n");
  Spit(keys.File("wrong"), std::string(64, 'b') + "\n");
  Server server({"--listen-tls", "127.0.0.1:0", "--tls-cert", identity.pemPath(), "--tls-key",
                 keys.File("server.key"), "--auth", "token", "--credentials", keys.File("tokens")});
  ASSERT_GT(server.port(), 0) << "velk-server did not start";
  TempDir dir;
  const std::string on = server.Flag() + " --tls --ca " + identity.pemPath() + " --user tester --secret-file ";
  ASSERT_EQ(RunTool(dir, "create t.vk --record-length 20 --keys '[1:1:4]'" + on + keys.File("secret")).status, 0);
  ASSERT_EQ(RunTool(dir, "put t.vk" + on + keys.File("secret"), "T001 first").status, 0);
  EXPECT_EQ(RunTool(dir, "get t.vk T001 --raw" + on + keys.File("secret")).out.substr(0, 10), "T001 first");

  const ToolResult refused = RunTool(dir, "get t.vk T001" + on + keys.File("wrong"));
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("-87"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find(std::string(8, 'b')), std::string::npos);  // the secret is not shown
  // Without the CA file the server's certificate is not trusted.
  EXPECT_EQ(RunTool(dir, "get t.vk T001" + server.Flag() + " --tls --user tester --secret-file " +
                             keys.File("secret"))
                .status,
            2);
}

#else

TEST(ToolRemote, CommandsWorkOnAServersFiles) { GTEST_SKIP() << "velk-server is not built"; }

#endif

}  // namespace
}  // namespace velk::testing
