// Clients that try to tie the server up: hundreds of idle connections, a
// client that sends requests and never reads the replies, and a thousand
// sessions opened and abandoned. The server stays responsive to others
// throughout and gives every descriptor, thread and handle back.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "server/counter_records.h"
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

TEST(HostileClients, AThousandAbandonedSessionsAreCappedThenAllReclaimedAfterTheLease) {
  ASSERT_EQ(VelkLibInit(1), 1);
  TempDir root, scratch;
  ASSERT_EQ(CreateLocally(root.File("a.dat"), 1, 20, 0, "[0:1:4]"), 1);
  constexpr int kCap = 250, kRounds = 4;
  ServerProcess server(root.path(), scratch.path(), Transport::kPlain,
                       {"--max-sessions", std::to_string(kCap), "--max-sessions-per-address", std::to_string(kCap),
                        "--max-sessions-per-user", "100000", "--max-connections", "600",
                        "--session-lease", "2", "--keepalive-interval", "1"});
  const int fds = server.DescriptorCount(), threads = server.ThreadCount();
  const Bytes keepAlive = {0, 0, 0, 4, 0, 0, 0, 24};
  const Bytes open = Frame(2, 29).Text("a.dat").U16(0).Text(nullptr).Text(nullptr).U32(0).Build();
  int sessions = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<RawClient>> clients;
    // The live sessions keep their leases while the round fills up: a
    // keep-alive to each well inside the lease, however slowly the sessions
    // start (a loaded machine or a sanitizer build can take seconds).
    auto lastKeepAlive = std::chrono::steady_clock::now();
    const auto keepLeases = [&] {
      if (std::chrono::steady_clock::now() - lastKeepAlive < 400ms) return;
      for (auto& client : clients) client->Send(keepAlive);
      lastKeepAlive = std::chrono::steady_clock::now();
    };
    for (int i = 0; i < kCap; ++i) {
      // The sessions of the round before are still ending: wait for room.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      uint64_t token = 0;
      while (token == 0 && std::chrono::steady_clock::now() < deadline) {
        auto client = std::make_unique<RawClient>(server.port());
        token = client->StartSession();
        if (token != 0) {
          clients.push_back(std::move(client));
        } else {
          std::this_thread::sleep_for(50ms);
          keepLeases();
        }
      }
      ASSERT_NE(token, 0u) << "round " << round << " session " << i;
      if (i % 3 != 2) {
        ASSERT_EQ(clients.back()->Call(open).status(), 20);
      }
      ++sessions;
      keepLeases();
    }
    for (auto& client : clients) client->Send(keepAlive);
    {
      RawClient over(server.port());
      EXPECT_EQ(over.Handshake(0), 0u) << "the cap of " << kCap << " sessions did not hold";
    }
    // Abandoned three ways: reset with a file open, an orderly end with a
    // file open (both wait for the lease), an orderly end with none (ends
    // at once).
    for (size_t i = 0; i < clients.size(); ++i) {
      if (i % 3 == 0) clients[i]->Reset();
    }
    clients.clear();
  }
  EXPECT_EQ(sessions, kCap * kRounds);
  ExpectBackToBaseline(server, fds, threads, 15s);
  // No session holds the file any more, and the server still serves.
  int local = 0, handle = 0;
  ASSERT_EQ(VelkCreateService(&local, nullptr, 0, 0, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(VelkOpen(local, &handle, root.File("a.dat").c_str(), 0, nullptr, nullptr, 0x01), 20);
  EXPECT_EQ(VelkDestroyService(local), 1);
  RawClient probe(server.port());
  EXPECT_GE(probe.StartSession(), 2u);
  probe.Close();
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace velk::testing
