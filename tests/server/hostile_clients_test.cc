// Clients that try to tie the server up: hundreds of idle connections, and
// a client that sends requests and never reads the replies. The server stays
// responsive to others throughout and gives every descriptor and thread back.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "server/raw_client.h"
#include "server/server_process.h"
#include "temp_dir.h"
#include "velk.h"

namespace velk::testing {
namespace {

using namespace std::chrono_literals;

void ExpectBackToBaseline(const ServerProcess& server, int fds, int threads,
                          std::chrono::seconds limit = 8s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline &&
         (server.DescriptorCount() > fds || server.ThreadCount() > threads)) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(server.DescriptorCount(), fds);
  EXPECT_LE(server.ThreadCount(), threads);
}

TEST(HostileClients, IdleConnectionsBeyondTheLimitAreRefusedAndAllReclaimed) {
  TempDir root, scratch;
  ServerProcess server(root.path(), scratch.path(), Transport::kPlain,
                       {"--max-connections", "64", "--max-pending-handshakes", "32",
                        "--handshake-timeout", "1"});
  const int fds = server.DescriptorCount(), threads = server.ThreadCount();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawClient>(server.port()));
  // Those over the limit are closed at once; the rest at the handshake deadline.
  int closed = 0;
  for (auto& client : idle) closed += client->ClosedByServer(3s) ? 1 : 0;
  EXPECT_EQ(closed, 300);
  idle.clear();
  RawClient probe(server.port());
  EXPECT_GE(probe.StartSession(), 2u);
  probe.Close();
  ExpectBackToBaseline(server, fds, threads);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(HostileClients, AClientThatNeverReadsIsDetachedAndOthersAreServed) {
  ASSERT_EQ(VelkLibInit(1), 1);
  TempDir root, scratch;
  {
    int service = 0;
    ASSERT_EQ(VelkCreateService(&service, nullptr, 0, 0, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(VelkFileCreate(service, root.File("big.dat").c_str(), 1, 4000, 0, 0, "[0:1:4]", 0, 0, 0), 1);
    int handle = 0;
    ASSERT_GE(VelkOpen(service, &handle, root.File("big.dat").c_str(), 0, nullptr, nullptr, 0), 0);
    std::string record(4000, 'x');
    record.replace(0, 4, "k001");
    DataRef data{4000, record.data()};
    ASSERT_EQ(VelkWrite(handle, &data, 0), 1);
    ASSERT_EQ(VelkDestroyService(service), 1);
  }
  ServerProcess server(root.path(), scratch.path(), Transport::kPlain, {"--write-timeout", "1", "--session-lease", "2"});
  const int fds = server.DescriptorCount(), threads = server.ThreadCount();
  RawClient greedy(server.port());
  const int small = 4096;
  ::setsockopt(greedy.socket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_GE(greedy.StartSession(), 2u);
  ASSERT_EQ(greedy.Call(Frame(2, 29).Text("big.dat").U16(0).Text(nullptr).Text(nullptr).U32(0).Build()).status(), 4000);
  for (uint16_t seq = 3; seq < 3003; ++seq) {
    if (!greedy.Send(Frame(seq, 25).U32(1).Data("k001").U32(0).U16(1).Build())) break;
  }
  // Another client is served while the greedy one's replies pile up.
  const int other = server.Connect();
  ASSERT_NE(other, 0);
  int handle = 0;
  EXPECT_EQ(VelkOpen(other, &handle, "big.dat", 0, nullptr, nullptr, 0), 4000);
  EXPECT_EQ(VelkDestroyService(other), 1);
  // Without reading a byte: the server gives up writing, drops the
  // connection, and the session's lease (2 s) then ends it.
  ExpectBackToBaseline(server, fds, threads, 20s);
  greedy.Close();
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace velk::testing
