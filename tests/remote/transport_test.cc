#include "remote/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "remote/loopback_server.h"
#include "remote/test_certificates.h"

namespace velk::remote {
namespace {

using velk::testing::Identity;
using velk::testing::LoopbackServer;
using velk::testing::PeerStream;
using velk::testing::TempDir;
using velk::testing::RefusingLoopbackPort;

// Waits in tests that expect a stall are short; the others are generous so
// that a slow machine never turns a pass into a failure.
constexpr std::chrono::milliseconds kStallWait{200};
constexpr std::chrono::milliseconds kGenerousWait{10000};

constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kBothNames = "DNS:localhost,IP:127.0.0.1";

bool Send(Connection& connection, const std::string& bytes) {
  size_t count = bytes.size();
  return WriteAll(connection, bytes.data(), count) && count == bytes.size();
}

// The bytes read, or "" when the read failed or met the end of the stream.
std::string Receive(Connection& connection, size_t wanted) {
  std::string bytes(wanted, '\0');
  size_t count = wanted;
  if (!ReadAll(connection, bytes.data(), count) || count != wanted) return {};
  return bytes;
}

// A handler that returns once the client has gone away.
void AwaitClientLeaving(int, PeerStream& stream) {
  char ignored;
  stream.Read(&ignored, 1);
}

void EchoFour(int, PeerStream& stream) { stream.Write(stream.Read(4)); }

enum class Mode { kPlain, kTls };

void PrintTo(Mode mode, std::ostream* out) { *out << (mode == Mode::kTls ? "TLS" : "plain"); }

// Each transfer test runs over plain TCP and over TLS verified against the
// server's self-signed certificate given as the CA file.
class TransferTest : public ::testing::TestWithParam<Mode> {
 protected:
  bool tls() const { return GetParam() == Mode::kTls; }

  std::vector<SSL_CTX*> Contexts() const {
    if (!tls()) return {};
    return {server_.serverContext()};
  }

  bool ConnectTo(Connection& connection, const LoopbackServer& peer,
                 std::chrono::milliseconds wait = kGenerousWait) {
    return Connect(connection, kLoopback, peer.port(), tls(),
                   tls() ? server_.pemPath().c_str() : nullptr, wait);
  }

  TempDir directory_;
  Identity server_{directory_.path(), "server", kBothNames};
};

INSTANTIATE_TEST_SUITE_P(Modes, TransferTest, ::testing::Values(Mode::kPlain, Mode::kTls),
                         [](const auto& info) {
                           return std::string(info.param == Mode::kTls ? "Tls" : "Plain");
                         });

TEST_P(TransferTest, MovesExactCountsThroughFullSocketBuffers) {
  constexpr size_t kSize = 4 << 20;  // far beyond the socket buffers: writes must wait
  std::string pattern(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) pattern[i] = static_cast<char>(i * 7 + i / 4096);
  LoopbackServer peer(1, [&](int, PeerStream& stream) { stream.Write(stream.Read(kSize)); },
                      Contexts());
  Connection connection;
  ASSERT_TRUE(ConnectTo(connection, peer));
  EXPECT_EQ(connection.useTls, tls());
  ASSERT_TRUE(Send(connection, pattern));
  EXPECT_TRUE(Receive(connection, kSize) == pattern);
}

enum class Ending { kClose, kCloseNotify, kReset };

TEST_P(TransferTest, EndOfStreamInsideAReadGivesAZeroCount) {
  for (const Ending ending : {Ending::kClose, Ending::kCloseNotify, Ending::kReset}) {
    SCOPED_TRACE(static_cast<int>(ending));
    LoopbackServer peer(
        1,
        [&](int, PeerStream& stream) {
          // Ending only after the client's first byte keeps a reset from
          // reaching the client while its connect is still being checked.
          stream.Read(1);
          stream.Write("abc");
          if (ending == Ending::kCloseNotify) stream.ShutDownTls();
          if (ending == Ending::kReset) stream.ResetOnClose();
        },
        Contexts());
    Connection connection;
    ASSERT_TRUE(ConnectTo(connection, peer));
    ASSERT_TRUE(Send(connection, "x"));
    char buffer[4];
    size_t count = sizeof buffer;
    const bool result = ReadAll(connection, buffer, count);
    EXPECT_EQ(count, 0u);
    // An orderly end is reported as success with no bytes; a reset is a failure.
    EXPECT_EQ(result, ending != Ending::kReset);
  }
}

TEST_P(TransferTest, AStallLongerThanTheWaitFailsTheRead) {
  LoopbackServer peer(1, AwaitClientLeaving, Contexts());
  Connection connection;
  ASSERT_TRUE(ConnectTo(connection, peer, kStallWait));
  char buffer[4];
  size_t count = sizeof buffer;
  EXPECT_FALSE(ReadAll(connection, buffer, count));
  EXPECT_EQ(count, 0u);
  CloseConnection(connection);
}

TEST_P(TransferTest, WritingToAVanishedPeerFailsWithoutASignal) {
  // After the reset has been seen by a read, a write meets EPIPE, which would
  // raise SIGPIPE and end this process unless the transport prevents it.
  LoopbackServer peer(
      1,
      [](int, PeerStream& stream) {
        stream.Read(1);  // as above: the connect is complete before the reset
        stream.ResetOnClose();
      },
      Contexts());
  Connection connection;
  ASSERT_TRUE(ConnectTo(connection, peer));
  ASSERT_TRUE(Send(connection, "x"));
  char byte;
  size_t count = 1;
  EXPECT_FALSE(ReadAll(connection, &byte, count));
  const std::string block(64 << 10, 'w');
  for (int attempt = 0; attempt < 3; ++attempt) {
    count = block.size();
    EXPECT_FALSE(WriteAll(connection, block.data(), count));
    EXPECT_EQ(count, 0u);
  }
}

TEST_P(TransferTest, ReconnectResetsTheOldSocketAndKeepsTheMode) {
  std::atomic<int> oldConnectionErrno{-1};
  auto peer = std::make_unique<LoopbackServer>(
      2,
      [&](int index, PeerStream& stream) {
        if (index == 0) {
          // The acknowledgement holds the client back until this side has
          // finished its handshake: a TLS server that is still sending its
          // session tickets when the reset arrives takes the reset as a
          // client gone early, and this read would then see a plain end.
          if (stream.Read(5) == "hello") stream.Write("k");
          char ignored;
          stream.Read(&ignored, 1);
          oldConnectionErrno = stream.lastErrno();
        } else {
          stream.Write(stream.Read(5));
        }
      },
      Contexts());
  Connection connection;
  ASSERT_TRUE(ConnectTo(connection, *peer));
  ASSERT_TRUE(Send(connection, "hello"));
  ASSERT_EQ(Receive(connection, 1), "k");
  ASSERT_TRUE(Reconnect(connection));
  EXPECT_EQ(connection.useTls, tls());
  EXPECT_TRUE(IsOpen(connection));
  ASSERT_TRUE(Send(connection, "again"));
  EXPECT_EQ(Receive(connection, 5), "again");
  CloseConnection(connection);
  peer.reset();  // joins the handlers
  EXPECT_EQ(oldConnectionErrno.load(), ECONNRESET) << "the replaced socket must be reset";
}

TEST_P(TransferTest, ReadsAnySplitOfBytesThatArrivedTogether) {
  // A reply's length, sequence number and body, then a block larger than
  // anything a read takes ahead, sent as one write: every read gets exactly
  // its own bytes, whether they were received ahead or not.
  std::string block(5000, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 13 + 1);
  const std::string reply = std::string("\0\0\0\x78", 4) + "\x12\x34" + std::string(118, 'b');
  LoopbackServer peer(
      1,
      [&](int, PeerStream& stream) {
        stream.Write(reply + block);
        AwaitClientLeaving(0, stream);
      },
      Contexts());
  Connection connection;
  ASSERT_TRUE(ConnectTo(connection, peer));
  EXPECT_EQ(Receive(connection, 4), reply.substr(0, 4));
  EXPECT_EQ(Receive(connection, 2), reply.substr(4, 2));
  EXPECT_EQ(Receive(connection, 118), reply.substr(6));
  EXPECT_TRUE(Receive(connection, block.size()) == block);
  CloseConnection(connection);
}

TEST_P(TransferTest, BytesReceivedAheadDoNotOutliveTheirConnection) {
  auto peer = std::make_unique<LoopbackServer>(
      2,
      [&](int index, PeerStream& stream) {
        if (index == 0) {
          stream.Write("abcdefgh");
          AwaitClientLeaving(0, stream);
        } else {
          stream.Write("WXYZ");
          AwaitClientLeaving(1, stream);
        }
      },
      Contexts());
  Connection connection;
  ASSERT_TRUE(ConnectTo(connection, *peer));
  ASSERT_EQ(Receive(connection, 4), "abcd");
  ASSERT_TRUE(Reconnect(connection));
  EXPECT_EQ(Receive(connection, 4), "WXYZ") << "the old connection's unread bytes were served";
  CloseConnection(connection);
}

// ---- Plain connections -------------------------------------------------------

TEST(PlainConnectTest, FailsWithoutAListenerAndLeavesTheConnectionClosed) {
  const RefusingLoopbackPort refusing;
  Connection connection;
  EXPECT_FALSE(Connect(connection, kLoopback, refusing.port(), false, nullptr));
  EXPECT_FALSE(IsOpen(connection));
  EXPECT_EQ(connection.socket, -1);
  EXPECT_FALSE(Connect(connection, nullptr, 1, false, nullptr));
}

TEST(PlainConnectTest, KeepsAGivenCaFileWithoutUsingIt) {
  LoopbackServer peer(1, EchoFour);
  Connection connection;
  ASSERT_TRUE(Connect(connection, kLoopback, peer.port(), false, "/nonexistent/ca.pem"));
  ASSERT_TRUE(connection.caFilePath.has_value());
  EXPECT_EQ(*connection.caFilePath, "/nonexistent/ca.pem");
  EXPECT_FALSE(connection.useTls);
  EXPECT_EQ(connection.tlsContext, nullptr);
  ASSERT_TRUE(Send(connection, "ping"));
  EXPECT_EQ(Receive(connection, 4), "ping");
}

TEST(PlainConnectTest, AClosedConnectionTransfersNothingAndCannotReconnect) {
  LoopbackServer peer(1, AwaitClientLeaving);
  Connection connection;
  ASSERT_TRUE(Connect(connection, kLoopback, peer.port(), false, "ca.pem"));
  size_t none = 0;
  EXPECT_TRUE(ReadAll(connection, nullptr, none)) << "an empty transfer does no I/O";
  CloseConnection(connection);
  EXPECT_FALSE(IsOpen(connection));
  EXPECT_FALSE(connection.caFilePath.has_value());
  char buffer[1];
  size_t count = 1;
  EXPECT_FALSE(ReadAll(connection, buffer, count));
  count = 1;
  EXPECT_FALSE(WriteAll(connection, buffer, count));
  EXPECT_FALSE(Reconnect(connection));
  CloseConnection(connection);  // a second close is harmless
}

TEST(PlainConnectTest, AFailedReconnectResetsButKeepsTheTarget) {
  auto peer = std::make_unique<LoopbackServer>(1, [](int, PeerStream&) {});
  const uint16_t port = peer->port();
  Connection connection;
  ASSERT_TRUE(Connect(connection, kLoopback, port, false, "ca.pem"));
  peer.reset();  // nothing listens on the port any more
  EXPECT_FALSE(Reconnect(connection));
  EXPECT_TRUE(IsOpen(connection));
  EXPECT_EQ(connection.socket, -1);
  EXPECT_EQ(connection.port, port);
  EXPECT_EQ(connection.host, kLoopback);
  EXPECT_EQ(*connection.caFilePath, "ca.pem");
  size_t count = 4;
  EXPECT_FALSE(WriteAll(connection, "ping", count));
  EXPECT_FALSE(Reconnect(connection));
}

// ---- TLS verification ------------------------------------------------------------

enum Who { kServer, kImpostor, kOtherName, kNameOnly, kAuthority, kSignedLeaf, kNobody };

struct VerifyCase {
  const char* name;
  Who presented;  // the certificate the server shows
  Who trusted;    // the CA file given; kNobody: none (the system store)
  const char* host;
  bool accepted;
};

void PrintTo(const VerifyCase& c, std::ostream* out) { *out << c.name; }

class TlsTest : public ::testing::Test {
 protected:
  const Identity& Of(Who who) const {
    switch (who) {
      case kServer: return server_;
      case kImpostor: return impostor_;
      case kOtherName: return otherName_;
      case kNameOnly: return nameOnly_;
      case kAuthority: return authority_;
      default: return signedLeaf_;
    }
  }

  TempDir directory_;
  Identity server_{directory_.path(), "server", kBothNames};
  Identity impostor_{directory_.path(), "impostor", kBothNames};  // same names, other key
  Identity otherName_{directory_.path(), "othername", "DNS:otherhost"};
  Identity nameOnly_{directory_.path(), "nameonly", "DNS:localhost"};
  Identity authority_{directory_.path(), "authority", ""};
  Identity signedLeaf_{directory_.path(), "leaf", kBothNames, &authority_};
};

class VerifyTest : public TlsTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyTest, AcceptsOnlyAVerifiedServerOfTheRightName) {
  const VerifyCase& c = GetParam();
  LoopbackServer peer(1, EchoFour, {Of(c.presented).serverContext()});
  Connection connection;
  const bool connected =
      Connect(connection, c.host, peer.port(), true,
              c.trusted == kNobody ? nullptr : Of(c.trusted).pemPath().c_str(), kGenerousWait);
  EXPECT_EQ(connected, c.accepted);
  if (connected) {
    EXPECT_TRUE(connection.useTls);
    ASSERT_TRUE(Send(connection, "ping"));
    EXPECT_EQ(Receive(connection, 4), "ping");
  } else {
    EXPECT_FALSE(IsOpen(connection));
    EXPECT_EQ(connection.socket, -1);
  }
}

const VerifyCase kVerifyCases[] = {
    {"SelfSignedGivenAsCaFile", kServer, kServer, kLoopback, true},
    {"SelfSignedByHostName", kServer, kServer, "localhost", true},
    {"SignedByTheGivenCa", kSignedLeaf, kAuthority, kLoopback, true},
    {"NoCaFileMeansTheSystemStore", kServer, kNobody, kLoopback, false},
    {"AnotherCertificateAsCaFile", kServer, kImpostor, kLoopback, false},
    {"ImpostorWithTheSameNames", kImpostor, kServer, kLoopback, false},
    {"HostNameMismatch", kOtherName, kOtherName, "localhost", false},
    {"AddressNotInTheCertificate", kNameOnly, kNameOnly, kLoopback, false},
    {"LeafWithoutItsCa", kSignedLeaf, kServer, kLoopback, false},
};

INSTANTIATE_TEST_SUITE_P(Table, VerifyTest, ::testing::ValuesIn(kVerifyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsTest, AnUnreadableCaFileFailsTheConnect) {
  Connection connection;
  const std::string missing = directory_.path() + "/missing.pem";
  const RefusingLoopbackPort refusing;
  EXPECT_FALSE(Connect(connection, kLoopback, refusing.port(), true, missing.c_str()));
  EXPECT_FALSE(IsOpen(connection));
}

TEST_F(TlsTest, AServerThatNeverAnswersTheHandshakeFailsTheConnect) {
  LoopbackServer silent(1, AwaitClientLeaving);  // accepts TCP, speaks no TLS
  Connection connection;
  EXPECT_FALSE(
      Connect(connection, kLoopback, silent.port(), true, server_.pemPath().c_str(), kStallWait));
  EXPECT_FALSE(IsOpen(connection));
}

TEST_F(TlsTest, ReconnectStaysTlsAndVerifiesWithTheSameCaFile) {
  // Connection 1 shows a certificate the CA file does not trust; 0 and 2 the
  // trusted one.
  LoopbackServer peer(
      3,
      [](int index, PeerStream& stream) {
        if (index == 0) {
          AwaitClientLeaving(index, stream);
        } else {
          EchoFour(index, stream);
        }
      },
      {server_.serverContext(), impostor_.serverContext(), server_.serverContext()});
  Connection connection;
  ASSERT_TRUE(Connect(connection, kLoopback, peer.port(), true, server_.pemPath().c_str(),
                      kGenerousWait));
  EXPECT_FALSE(Reconnect(connection)) << "the impostor must be refused on reconnection too";
  EXPECT_TRUE(IsOpen(connection));
  EXPECT_EQ(connection.socket, -1);
  EXPECT_EQ(*connection.caFilePath, server_.pemPath());
  size_t count = 4;
  EXPECT_FALSE(WriteAll(connection, "ping", count));
  ASSERT_TRUE(Reconnect(connection)) << "a reset connection can be made again";
  EXPECT_TRUE(connection.useTls);
  EXPECT_NE(connection.tls, nullptr);
  ASSERT_TRUE(Send(connection, "ping"));
  EXPECT_EQ(Receive(connection, 4), "ping") << "the server reads TLS records only";
}

}  // namespace
}  // namespace velk::remote
