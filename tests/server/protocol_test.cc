// The server's side of the wire, byte by byte: the worked exchanges, frames
// that do not decode (answered, connection kept), frames that cannot be
// trusted (connection closed), the set-up rules, exactly-once replay across
// a reconnection, and the end of a session. Each case ends by checking that
// the server still serves and has given back its descriptors and threads.
#include <gtest/gtest.h>

#include <thread>

#include "server/raw_client.h"
#include "server/server_process.h"
#include "temp_dir.h"
#include "velk.h"

namespace velk::testing {
namespace {

using namespace std::chrono_literals;

class Protocol : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(VelkLibInit(1), 1);
    int service = 0;
    ASSERT_EQ(VelkCreateService(&service, nullptr, 0, 0, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(VelkFileCreate(service, root_.File("a.dat").c_str(), 1, 60, 0, 0, "[0:1:6]", 0, 1, 0), 1);
    ASSERT_EQ(VelkDestroyService(service), 1);
    server_ = std::make_unique<ServerProcess>(
        root_.path(), scratch_.path(), Transport::kPlain,
        std::vector<std::string>{"--handshake-timeout", "1", "--frame-timeout", "1", "--session-lease", "2",
                                 "--max-request-bytes", "4096"});
    baselineFds_ = server_->DescriptorCount();
    baselineThreads_ = server_->ThreadCount();
  }
  void TearDown() override {
    // The server is alive and back at its baseline once the sessions of
    // the case have ended (lease 2 s, handshake 1 s).
    RawClient probe(server_->port());
    EXPECT_GE(probe.StartSession(), 2u);
    probe.Close();
    const auto deadline = std::chrono::steady_clock::now() + 6s;
    while (std::chrono::steady_clock::now() < deadline &&
           (server_->DescriptorCount() > baselineFds_ || server_->ThreadCount() > baselineThreads_)) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(server_->DescriptorCount(), baselineFds_);
    EXPECT_LE(server_->ThreadCount(), baselineThreads_);
    EXPECT_EQ(server_->Stop(), 0);
  }
  int port() const { return server_->port(); }

  TempDir root_, scratch_;
  std::unique_ptr<ServerProcess> server_;
  int baselineFds_ = 0, baselineThreads_ = 0;
};

TEST_F(Protocol, WorkedExchangesGiveTheDocumentedBytes) {
  RawClient client(port());
  const uint64_t token = client.Handshake(0);
  EXPECT_GE(token, 2u);
  ASSERT_TRUE(client.Send({0, 0, 0, 0x18, 0, 1, 0, 0x22, 0, 0, 0, 5, 'u', 's', 'e', 'r', 0,
                           0, 0, 0, 7, 's', 'e', 'c', 'r', 'e', 't', 0}));
  EXPECT_EQ(client.Read(10), (Bytes{0, 0, 0, 6, 0, 1, 0, 0, 0, 0x14}));
  // A keep-alive gets no reply; the open after it does.
  ASSERT_TRUE(client.Send({0, 0, 0, 4, 0, 0, 0, 0x18}));
  ASSERT_TRUE(client.Send({0, 0, 0, 0x1C, 0, 2, 0, 0x1D, 0, 0, 0, 6, 'a', '.', 'd', 'a', 't', 0,
                           0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(client.Read(14), (Bytes{0, 0, 0, 0x0A, 0, 2, 0, 0, 0, 0x3C, 0, 0, 0, 1}));
  // A record write and the read of it by its key: a data result.
  const std::string record = "abcdef" + std::string(54, '.');
  EXPECT_EQ(client.Call(Frame(3, 44).U32(1).Data(record).U32(0).Build()).status(), 0);
  ASSERT_TRUE(client.Send(Frame(4, 25).U32(1).Data(record.substr(0, 6)).U32(0).U16(0).Build()));
  EXPECT_EQ(client.Read(14), (Bytes{0, 0, 0, 0x46, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0x3C}));
  EXPECT_EQ(client.Read(60), Bytes(record.begin(), record.end()));
  // A key buffer of 2 bytes for a 6-byte key: the needed length.
  ASSERT_TRUE(client.Send(Frame(5, 12).U32(1).U32(2).U32(0).U16(0).Build()));
  EXPECT_EQ(client.Read(14), (Bytes{0, 0, 0, 0x0A, 0, 5, 0xFF, 0xFF, 0xFF, 0xD1, 0, 0, 0, 6}));
}

TEST_F(Protocol, FramesThatDoNotDecodeAreAnsweredAndTheConnectionKept) {
  RawClient client(port());
  ASSERT_GE(client.StartSession(), 2u);
  const Bytes textOpen = Frame(2, 29).Text("a.dat").U16(0).Text(nullptr).Text(nullptr).U32(0).Build();
  ASSERT_EQ(client.Call(textOpen).status(), 60);
  struct Case {
    const char* what;
    Bytes frame;
    int32_t status;
  };
  const Case cases[] = {
      {"text length past the frame", Frame(10, 4).U32(50).Raw({'x', 0}).Build(), -181},
      {"text without its zero", Frame(11, 4).U32(2).Raw({'a', 'b'}).Build(), -181},
      {"text with an inner zero", Frame(12, 4).U32(3).Raw({'a', 0, 0}).Build(), -181},
      {"bytes after the last field", Frame(13, 9).U32(1).U8(0).Build(), -181},
      {"a missing field", Frame(14, 11).U32(1).Build(), -181},
      {"operation 17", Frame(15, 17).U32(1).Build(), -100},
      {"operation 46", Frame(16, 46).Build(), -100},
      {"operation 65535", Frame(17, 65535).Build(), -100},
      {"a second set-up", Frame(18, 34).Text("user").Text("secret").Build(), -181},
      {"the largest channel", Frame(19, 36).U32(0xFFFFFFFF).U16(0).Build(), -184},
      {"an unknown channel, plain checks first", Frame(20, 41).U32(77).U64(0).U16(7).Build(), -33},
      {"a path out of the root", Frame(21, 4).Text("../x").Build(), -11},
      {"a password flag without a password", Frame(22, 29).Text("a.dat").U16(0).Text(nullptr).Text(nullptr).U32(0x400000).Build(), -181},
      {"library options are refused by default", Frame(23, 42).U16(4).U32(3).Build(), -62},
  };
  for (const Case& c : cases) {
    const RawClient::Reply reply = client.Call(c.frame);
    EXPECT_EQ(reply.status(), c.status) << c.what;
    EXPECT_EQ(reply.sequence, GetU16(c.frame.data() + 4)) << c.what;
  }
  // Capacities of 4 GiB cost nothing: the results come with their real size.
  for (uint16_t op : {1, 10, 12, 13, 18}) {
    Frame frame(static_cast<uint16_t>(100 + op), op);
    frame.U32(1);
    if (op == 1) frame.U32(0).U32(0xFFFFFFFF);
    if (op == 10) frame.U32(0xFFFFFFFF).U16(0);
    if (op == 12) frame.U32(0xFFFFFFFF).U32(0).U16(0);
    if (op == 13 || op == 18) frame.U32(0xFFFFFFFF);
    const RawClient::Reply reply = client.Call(frame.Build());
    EXPECT_NE(reply.status(), INT32_MIN) << "operation " << op;
    if (reply.status() == 0) {
      EXPECT_LT(reply.U32At(4), 70000u) << "operation " << op;
    }
  }
}

TEST_F(Protocol, FramesThatCannotBeTrustedCloseTheConnection) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"length 0", {0, 0, 0, 0}},
      {"length 3", {0, 0, 0, 3, 0, 2, 0}},
      {"length 2^32-1", {0xFF, 0xFF, 0xFF, 0xFF, 0, 2, 0, 36}},
      {"length above the limit", {0, 0, 0x10, 0x01, 0, 2, 0, 36}},
      {"sequence 0 on a read", Frame(0, 25).U32(1).Data("k").U32(0).U16(0).Build()},
      {"a frame that never completes", {0, 0, 0, 0x20, 0, 2, 0, 36, 0, 0}},
  };
  for (const Case& c : cases) {
    RawClient client(port());
    ASSERT_GE(client.StartSession(), 2u) << c.what;
    ASSERT_TRUE(client.Send(c.bytes)) << c.what;
    EXPECT_TRUE(client.ClosedByServer(4s)) << c.what;
  }
}

TEST_F(Protocol, SetUpComesFirstAndBadHandshakesAreRefused) {
  {
    RawClient client(port());
    ASSERT_GE(client.Handshake(0), 2u);
    EXPECT_EQ(client.Call(Frame(1, 36).U32(1).U16(0).Build()).status(), -62);
    EXPECT_TRUE(client.ClosedByServer());
  }
  {
    RawClient client(port());
    EXPECT_EQ(client.Handshake(0x1234567890ULL), 0u);  // never a new session
    EXPECT_TRUE(client.ClosedByServer());
  }
  {
    RawClient client(port());
    ASSERT_TRUE(client.Send({0x16, 0x03, 0x01}));  // 3 of 8 bytes, then silence
    EXPECT_TRUE(client.ClosedByServer(4s));
  }
  {
    RawClient client(port());
    ASSERT_GE(client.Handshake(0), 2u);  // no set-up within the deadline
    EXPECT_TRUE(client.ClosedByServer(4s));
  }
}

TEST_F(Protocol, AResentRequestIsAnsweredFromTheSlotEvenOnANewConnection) {
  auto first = std::make_unique<RawClient>(port());
  const uint64_t token = first->StartSession();
  ASSERT_GE(token, 2u);
  ASSERT_EQ(first->Call(Frame(2, 29).Text("a.dat").U16(0).Text(nullptr).Text(nullptr).U32(0).Build()).status(), 60);
  const Bytes write = Frame(3, 44).U32(1).Data("k00001 counter").U32(0).Build();
  ASSERT_TRUE(first->Send(write));
  first->Reset();  // the reply is lost with the connection
  RawClient second(port());
  ASSERT_EQ(second.Handshake(token), 1u);
  EXPECT_EQ(second.Call(write).status(), 0);   // replayed, not run again
  EXPECT_EQ(second.Call(write).status(), 0);
  const Bytes again = Frame(4, 44).U32(1).Data("k00001 counter").U32(0).Build();
  EXPECT_EQ(second.Call(again).status(), -12);  // a new request: the duplicate
  // A queue of reattachments: only the newest connection is served.
  RawClient third(port()), fourth(port());
  ASSERT_EQ(third.Handshake(token), 1u);
  ASSERT_EQ(fourth.Handshake(token), 1u);
  EXPECT_EQ(fourth.Call(Frame(5, 0).U32(1).Build()).status(), 0);
  EXPECT_TRUE(third.ClosedByServer());
}

TEST_F(Protocol, AnOrderlyEndWithNoFileOpenEndsTheSessionAtOnce) {
  uint64_t token = 0;
  {
    RawClient client(port());
    token = client.StartSession();
    ASSERT_GE(token, 2u);
  }
  std::this_thread::sleep_for(200ms);
  RawClient again(port());
  EXPECT_EQ(again.Handshake(token), 0u);
}

TEST_F(Protocol, ASessionWithAFileOpenOutlivesItsConnectionUntilTheLease) {
  uint64_t token = 0;
  {
    RawClient client(port());
    token = client.StartSession();
    ASSERT_GE(token, 2u);
    ASSERT_EQ(client.Call(Frame(2, 29).Text("a.dat").U16(0).Text(nullptr).Text(nullptr).U32(0).Build()).status(), 60);
  }
  {
    RawClient again(port());
    ASSERT_EQ(again.Handshake(token), 1u);
    EXPECT_EQ(again.Call(Frame(3, 11).U32(1).U16(1).Build()).U32At(4), 60u);  // the channel is still there
    again.Reset();
  }
  std::this_thread::sleep_for(3500ms);  // lease 2 s
  RawClient late(port());
  EXPECT_EQ(late.Handshake(token), 0u);
}

}  // namespace
}  // namespace velk::testing
