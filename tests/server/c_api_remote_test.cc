// The C test program against a real velk-server over TCP and TLS: the same
// calls and expectations as its local run, with the library options those
// calls set being the server's (allowed here) and its paths relative to the
// data root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/server_process.h"
#include "temp_dir.h"
#include "velk.h"

namespace velk::testing {
namespace {

using namespace std::chrono_literals;

// Runs `argv` and returns its exit status, or -1 when it was killed or did
// not end within `limit` (it is killed then).
int RunProgram(std::vector<std::string> argv, std::chrono::seconds limit = 60s) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (child < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return -1;
}

class CApiRemote : public ::testing::TestWithParam<Transport> {};

TEST_P(CApiRemote, TheCProgramPassesAgainstTheServer) {
  TempDir root, scratch;
  ServerProcess server(root.path(), scratch.path(), GetParam(), {"--remote-lib-options", "allow"});
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(RunProgram({C_API_TEST_PATH, "127.0.0.1", std::to_string(server.port()), server.tls() ? "1" : "0",
                        server.tls() ? server.caFile() : "-"}),
            0);
  EXPECT_EQ(server.Stop(), 0);
}

// With remote_lib_options = allow a client tunes options 0..5; sharing (6),
// durable mode (7) and the file map (8) stay as the server was started, and
// a number that is no option is refused as a local call refuses it.
TEST(RemoteLibOptions, ClientsSetOnlyTheTuningOptions) {
  ASSERT_EQ(VelkLibInit(1), 1);
  TempDir root, scratch;
  ServerProcess server(root.path(), scratch.path(), Transport::kPlain, {"--remote-lib-options", "allow"});
  const int service = server.Connect();
  ASSERT_NE(service, 0);
  int value = 0;
  EXPECT_EQ(VelkSetLibOption(service, VELK_LIB_BLOCK_BUFFERS, 9), 1);
  EXPECT_EQ(VelkGetLibOption(service, VELK_LIB_BLOCK_BUFFERS, &value), 1);
  EXPECT_EQ(value, 9);
  struct Case {
    int option, value, before;
  };
  for (const Case c : {Case{VELK_LIB_NO_SHARING, 1, 0}, Case{VELK_LIB_DURABLE, 1, 0}, Case{VELK_LIB_MEMORY_MAP, 0, -1}}) {
    EXPECT_EQ(VelkSetLibOption(service, c.option, c.value), -62) << c.option;
    EXPECT_EQ(VelkGetLibOption(service, c.option, &value), 1);
    EXPECT_EQ(value, c.before) << c.option;
  }
  EXPECT_EQ(VelkSetLibOption(service, VELK_LIB_MEMORY_MAP + 1, 1), -196);
  EXPECT_EQ(VelkDestroyService(service), 1);
  EXPECT_EQ(server.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, CApiRemote, ::testing::Values(Transport::kPlain, Transport::kTls),
                         [](const auto& info) { return info.param == Transport::kTls ? "Tls" : "Plain"; });

}  // namespace
}  // namespace velk::testing
