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

INSTANTIATE_TEST_SUITE_P(Transports, CApiRemote, ::testing::Values(Transport::kPlain, Transport::kTls),
                         [](const auto& info) { return info.param == Transport::kTls ? "Tls" : "Plain"; });

}  // namespace
}  // namespace velk::testing
