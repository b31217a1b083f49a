/*
 * Drives the remote service's set-up, request exchange and keep-alive thread against scripted
 * peers on loopback sockets. Each test hands LoopbackServer a handler that chooses its script by
 * connection index and runs on a thread of its own, while the test thread plays the client. What
 * the peers receive goes into a PeerLog, and the test compares it with the bytes, tokens and
 * sequence numbers it expects. Tests that read the log first tear the service down, then reset the
 * peer, which joins the handlers; only then is the log complete and free to read without its lock.
 */
#include "remote/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "remote/loopback_server.h"
#include "remote/scripted_peer.h"
#include "remote/test_certificates.h"

namespace velk::remote {
namespace {

using velk::testing::AnswerHandshake;
using velk::testing::Be32;
using velk::testing::Frame;
using velk::testing::Identity;
using velk::testing::LoopbackServer;
using velk::testing::NextFrame;
using velk::testing::NextRequest;
using velk::testing::PeerStream;
using velk::testing::SendReply;
using velk::testing::Status;
using velk::testing::TempDir;
using velk::testing::RefusingLoopbackPort;

// Short enough to provoke a stall on purpose. It serves as the wait limit where a test expects the
// peer not to answer.
constexpr std::chrono::milliseconds kStallWait{200};
constexpr std::chrono::milliseconds kGenerousWait{10000};
constexpr auto kLiveness = std::chrono::seconds(30);  // a bound for hangs, never a timing check
constexpr const char* kLoopback = "127.0.0.1";

// What a scripted peer saw, shared between its connection threads.
struct PeerLog {
  // Handlers of an old and a new connection can overlap, as each runs on its own thread, so every
  // append takes this lock.
  std::mutex mutex;
  std::vector<uint64_t> tokens;   // one per handshake, in order
  std::vector<Frame> requests;    // every request frame, in order

  void Token(uint64_t token) {
    std::lock_guard<std::mutex> lock(mutex);
    tokens.push_back(token);
  }
  void Request(const Frame& frame) {
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back(frame);
  }
};

// Holds the connection open, because the server closes the socket as soon as the handler returns.
// The read ends when the client closes, when the peer's 10-second receive time-out expires, or
// when any byte arrives, a keep-alive frame included.
void AwaitClientLeaving(PeerStream& stream) {
  char ignored;
  stream.Read(&ignored, 1);
}

// Runs the handshake with `answer` and records the token; false when the
// client sent none.
bool Handshake(PeerStream& stream, PeerLog& log, uint64_t answer) {
  // The answer is sent before the token is logged, so the client may already have moved on when
  // the entry appears. A token is recorded even when the answer is 0, the refusal.
  const std::optional<uint64_t> token = AnswerHandshake(stream, answer);
  if (token) log.Token(*token);
  return token.has_value();
}

// The handshake and the set-up exchange of a first connection.
bool ServeSetUp(PeerStream& stream, PeerLog& log, int32_t interval, uint64_t answer = 1) {
  // The interval travels as the status of the set-up reply: 0 asks for no keep-alive thread, a
  // positive number is the interval in seconds, and -1 makes the set-up fail. The default answer
  // of 1 accepts the client without giving it a new token.
  if (!Handshake(stream, log, answer)) return false;
  const std::optional<Frame> setup = NextRequest(stream);
  if (!setup) return false;
  log.Request(*setup);
  return SendReply(stream, setup->sequence, Status(interval));
}

// Reads one request, records it and returns it.
std::optional<Frame> TakeRequest(PeerStream& stream, PeerLog& log) {
  // NextRequest drops keep-alive frames, so they never show up in the log and cannot upset the
  // request counts. At the end of the stream nothing is recorded and the result is empty.
  std::optional<Frame> frame = NextRequest(stream);
  if (frame) log.Request(*frame);
  return frame;
}

bool StartService(RemoteService& remote, const LoopbackServer& peer,
           std::chrono::milliseconds wait = kGenerousWait) {
  // The buffers are reserved first, since the set-up itself already exchanges a request and a
  // reply. A failed reservation means that no connection is tried.
  return ReserveMessageBuffers(remote) &&
         SetUpRemote(remote, kLoopback, peer.port(), false, nullptr, "user", "secret", wait);
}

// Builds a flush request for `channel`; returns its size.
size_t BuildFlush(RemoteService& remote, uint32_t channel) {
  // The 12 bytes are 4 for the length field, 2 for the sequence number, 2 for the operation and 4
  // for the channel. The frame stays in remote.request, so Exchange needs only its size. Building
  // it uses up a sequence number: the set-up has 1, so the first flush of a test carries 2.
  framing::BeginRequest(remote.request, framing::kOpFlush, 12);
  framing::PutU32(remote.request, channel);
  return framing::FinishRequest(remote.request).size();
}

// The length is the one Exchange stored. It covers the body without the 2-byte sequence number, so
// a reply of only a status has length 4.
int32_t ReplyStatusOf(const RemoteService& remote, size_t length) {
  return framing::ReplyStatus(ReplyBody(remote, length));
}

// ---- Set-up ------------------------------------------------------------------

TEST(SetUpTest, HandshakesThenSendsClientSetupWithSequence1) {
  PeerLog log;
  auto peer = std::make_unique<LoopbackServer>(1, [&](int, PeerStream& stream) {
    ServeSetUp(stream, log, 0, 0x1122334455667788ULL);
    AwaitClientLeaving(stream);
  });
  RemoteService remote;
  ASSERT_TRUE(StartService(remote, *peer));
  EXPECT_EQ(remote.clientToken, 0x1122334455667788ULL);
  EXPECT_EQ(remote.keepAliveInterval, 0);
  EXPECT_FALSE(remote.keepAliveThread.joinable()) << "an interval of 0 starts no thread";
  TearDownRemote(remote);
  // Joins the handler thread, which may still be writing to the log until then.
  peer.reset();
  // A client that has not been given a token yet presents 0.
  ASSERT_EQ(log.tokens, std::vector<uint64_t>{0});
  ASSERT_EQ(log.requests.size(), 1u);
  // The length field 0x18 is 24: 2 for the sequence number, 2 for the operation, 4 + 5 for the
  // user and 4 + 7 for the password, both counted with their terminating zero. The explicit sizes
  // keep the zero bytes, at which a plain C string would end.
  const std::string expected = std::string("\x00\x00\x00\x18\x00\x01\x00\x22", 8) +
                               Be32(5) + std::string("user\0", 5) + Be32(7) +
                               std::string("secret\0", 7);
  EXPECT_EQ(log.requests[0].raw, expected);
}

// The order must match kNames in PrintTo, which is indexed by the enumerator's value.
enum class SetUpFault { kTokenRefused, kSetupStatusNegative, kClosedAfterHandshake, kNoListener };

// GoogleTest finds this by argument-dependent lookup, and PrintToString below turns the result
// into the test's name. The names therefore have to stay free of spaces and punctuation.
void PrintTo(SetUpFault fault, std::ostream* out) {
  static const char* const kNames[] = {"TokenRefused", "SetupStatusNegative",
                                       "ClosedAfterHandshake", "NoListener"};
  *out << kNames[static_cast<int>(fault)];
}

class SetUpFailureTest : public ::testing::TestWithParam<SetUpFault> {};

TEST_P(SetUpFailureTest, LeavesNothingBehind) {
  const SetUpFault fault = GetParam();
  PeerLog log;
  auto peer = std::make_unique<LoopbackServer>(1, [&](int, PeerStream& stream) {
    // Each case returns without waiting for the client, so the server closes the connection right
    // after the scripted step. With kNoListener the client dials another port and the handler is
    // not expected to run.
    switch (fault) {
      case SetUpFault::kTokenRefused: Handshake(stream, log, 0); break;
      case SetUpFault::kSetupStatusNegative: ServeSetUp(stream, log, -1); break;
      case SetUpFault::kClosedAfterHandshake: Handshake(stream, log, 1); break;
      case SetUpFault::kNoListener: break;
    }
  });
  const RefusingLoopbackPort refusing;
  const uint16_t port = fault == SetUpFault::kNoListener ? refusing.port() : peer->port();
  RemoteService remote;
  // Asserted apart from the set-up, so that a failed reservation cannot pass for the failure the
  // test expects.
  ASSERT_TRUE(ReserveMessageBuffers(remote));
  // The closed connection makes the set-up exchange reconnect; a short wait
  // keeps the refused reconnections quick.
  EXPECT_FALSE(SetUpRemote(remote, kLoopback, port, false, nullptr, "u", "p", kStallWait));
  EXPECT_FALSE(IsOpen(remote.connection));
  EXPECT_FALSE(remote.keepAliveThread.joinable());
}

INSTANTIATE_TEST_SUITE_P(Faults, SetUpFailureTest,
                         ::testing::Values(SetUpFault::kTokenRefused,
                                           SetUpFault::kSetupStatusNegative,
                                           SetUpFault::kClosedAfterHandshake,
                                           SetUpFault::kNoListener),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

TEST(SetUpTest, WorksOverVerifiedTls) {
  TempDir directory;
  Identity server(directory.path(), "server", "DNS:localhost,IP:127.0.0.1");
  PeerLog log;
  // The two connections share one context, because the server uses the last one for every index
  // beyond the list. The directory and the identity are declared before the peer and so outlive
  // its handlers.
  auto peer = std::make_unique<LoopbackServer>(
      2,
      [&](int index, PeerStream& stream) {
        if (index == 0) {
          ServeSetUp(stream, log, 0);
          TakeRequest(stream, log);  // then close: the exchange reconnects
        } else if (Handshake(stream, log, 1)) {
          if (std::optional<Frame> again = TakeRequest(stream, log)) {
            SendReply(stream, again->sequence, Status(3));
          }
        }
      },
      std::vector<SSL_CTX*>{server.serverContext()});
  RemoteService remote;
  ASSERT_TRUE(ReserveMessageBuffers(remote));
  ASSERT_TRUE(SetUpRemote(remote, "localhost", peer->port(), true, server.pemPath().c_str(), "u",
                          "p", kGenerousWait));
  size_t length = 0;
  ASSERT_EQ(Exchange(remote, BuildFlush(remote, 1), length), 1);
  // Only the second connection answers with 3, so this status shows that the request was sent
  // again after the reconnection.
  EXPECT_EQ(ReplyStatusOf(remote, length), 3);
  EXPECT_TRUE(remote.connection.useTls) << "the reconnection is TLS again";
}

// ---- Exchange ----------------------------------------------------------------

TEST(ExchangeTest, EveryNewConnectionPresentsTheLatestToken) {
  PeerLog log;
  // Connections 0 and 1 take the request and close without a reply, which forces the client on to
  // the next one. The tokens presented are 0 at first, 0 again because the answer 1 changed
  // nothing, then the 0x99 handed out by connection 1.
  auto peer = std::make_unique<LoopbackServer>(3, [&](int index, PeerStream& stream) {
    if (index == 0) {
      ServeSetUp(stream, log, 0, 1);  // accepted, the token stays 0
      TakeRequest(stream, log);
    } else if (index == 1) {
      Handshake(stream, log, 0x99);  // a new token
      TakeRequest(stream, log);
    } else {
      Handshake(stream, log, 1);
      if (std::optional<Frame> request = TakeRequest(stream, log)) {
        SendReply(stream, request->sequence, Status(0));
      }
    }
  });
  RemoteService remote;
  ASSERT_TRUE(StartService(remote, *peer));
  size_t length = 0;
  EXPECT_EQ(Exchange(remote, BuildFlush(remote, 4), length), 1);
  EXPECT_EQ(remote.clientToken, 0x99u);
  TearDownRemote(remote);
  peer.reset();
  EXPECT_EQ(log.tokens, (std::vector<uint64_t>{0, 0, 0x99}));
}

TEST(ExchangeTest, AServerThatClosesAfterEveryRequestGetsItSevenTimes) {
  PeerLog log;
  // Seven sends need seven connections, as the first shares its connection with the set-up. The
  // eighth is spare: an eighth send would be recorded there and break the count below.
  auto peer = std::make_unique<LoopbackServer>(8, [&](int index, PeerStream& stream) {
    if (index == 0) {
      ServeSetUp(stream, log, 0);
    } else {
      Handshake(stream, log, 1);
    }
    TakeRequest(stream, log);
  });
  RemoteService remote;
  ASSERT_TRUE(StartService(remote, *peer));
  size_t length = 0;
  EXPECT_EQ(Exchange(remote, BuildFlush(remote, 4), length), ReturnCodeOf(kErrServerUnreachable));
  TearDownRemote(remote);
  peer.reset();
  ASSERT_EQ(log.requests.size(), 1u + 7u);  // the set-up, then 7 sends of the same bytes
  // Entry 0 is the set-up and entry 1 the first send, so the repeats start at 2. Equal raw bytes
  // mean that a repeat keeps its sequence number.
  for (size_t i = 2; i < log.requests.size(); ++i) EXPECT_EQ(log.requests[i].raw, log.requests[1].raw);
  EXPECT_EQ(log.requests[1].sequence, 2);
}

TEST(ExchangeTest, ARefusedReconnectionFailsAtOnce) {
  PeerLog log;
  // Room for a third connection lets a second reconnection show up as an extra token.
  auto peer = std::make_unique<LoopbackServer>(3, [&](int index, PeerStream& stream) {
    if (index == 0) {
      ServeSetUp(stream, log, 0);
      TakeRequest(stream, log);
    } else {
      Handshake(stream, log, 0);  // refused
    }
  });
  RemoteService remote;
  ASSERT_TRUE(StartService(remote, *peer));
  size_t length = 0;
  EXPECT_EQ(Exchange(remote, BuildFlush(remote, 4), length), ReturnCodeOf(kErrTransmission));
  TearDownRemote(remote);
  peer.reset();
  EXPECT_EQ(log.tokens.size(), 2u) << "one reconnection only";
}

TEST(ExchangeTest, ASilentServerIsReplacedAndTheRequestSentAgain) {
  PeerLog log;
  // Connection 0 stays open and silent, so only the client's own wait limit can end the exchange.
  // Its handler may still be running while connection 1 is served.
  auto peer = std::make_unique<LoopbackServer>(2, [&](int index, PeerStream& stream) {
    if (index == 0) {
      ServeSetUp(stream, log, 0);
      TakeRequest(stream, log);
      AwaitClientLeaving(stream);  // never answers
    } else {
      Handshake(stream, log, 1);
      if (std::optional<Frame> request = TakeRequest(stream, log)) {
        SendReply(stream, request->sequence, Status(9));
      }
    }
  });
  RemoteService remote;
  // The short wait bounds every stall of the connection, the answers of the
  // healthy server included; it is set only once the set-up has been
  // answered, so that a slow set-up on a loaded machine is not taken for a
  // silent server.
  ASSERT_TRUE(StartService(remote, *peer));
  // The set-up interval of 0 started no keep-alive thread, so no other thread uses the connection
  // while the limit changes.
  remote.connection.waitLimit = kStallWait;
  size_t length = 0;
  ASSERT_EQ(Exchange(remote, BuildFlush(remote, 4), length), 1);
  EXPECT_EQ(ReplyStatusOf(remote, length), 9);
  TearDownRemote(remote);
  peer.reset();
  ASSERT_EQ(log.requests.size(), 3u);
  EXPECT_EQ(log.requests[2].raw, log.requests[1].raw);
}

TEST(ExchangeTest, SkipsRepliesToEarlierRequestsAndTakesSequenceZero) {
  PeerLog log;
  auto peer = std::make_unique<LoopbackServer>(1, [&](int, PeerStream& stream) {
    ServeSetUp(stream, log, 0);
    if (std::optional<Frame> first = TakeRequest(stream, log)) {
      // The request has sequence number 2, so the stale reply carries 1 and the stray one 7. Their
      // status of -12 would show in the result if either were taken for the answer.
      SendReply(stream, static_cast<uint16_t>(first->sequence - 1), Status(-12));  // stale
      SendReply(stream, static_cast<uint16_t>(first->sequence + 5), Status(-12));  // stray
      SendReply(stream, first->sequence, Status(1) + "tail");
    }
    // Sequence number 0 matches no request, yet the client is expected to accept it as the answer
    // to the one it is waiting for.
    if (TakeRequest(stream, log)) SendReply(stream, 0, Status(2));
    AwaitClientLeaving(stream);
  });
  RemoteService remote;
  ASSERT_TRUE(StartService(remote, *peer));
  size_t length = 0;
  ASSERT_EQ(Exchange(remote, BuildFlush(remote, 4), length), 1);
  // 4 bytes of status and 4 of "tail"; the sequence number is not counted. The body begins at
  // reply.data(), which puts the tail at offset 4.
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(ReplyStatusOf(remote, length), 1);
  EXPECT_EQ(std::memcmp(remote.reply.data() + 4, "tail", 4), 0);
  ASSERT_EQ(Exchange(remote, BuildFlush(remote, 4), length), 1);
  EXPECT_EQ(ReplyStatusOf(remote, length), 2);
}

TEST(ExchangeTest, AReplyLargerThanTheBufferGrowsItToExactlyItsLength) {
  const std::string data(5000, 'd');
  auto peer = std::make_unique<LoopbackServer>(1, [&](int, PeerStream& stream) {
    PeerLog log;
    ServeSetUp(stream, log, 0);
    if (std::optional<Frame> request = TakeRequest(stream, log)) {
      SendReply(stream, request->sequence, Status(0) + Be32(5000) + data);
    }
    AwaitClientLeaving(stream);
  });
  RemoteService remote;
  ASSERT_TRUE(StartService(remote, *peer));
  size_t length = 0;
  ASSERT_EQ(Exchange(remote, BuildFlush(remote, 4), length), 1);
  // The frame's length field is 5010: 2 for the sequence number, 4 for the status, 4 for the data
  // length and 5000 for the data.
  EXPECT_EQ(remote.reply.capacity(), 2u + 8u + 5000u);
  const std::span<const uint8_t> read = framing::ReplyData(ReplyBody(remote, length));
  EXPECT_EQ(std::string(read.begin(), read.end()), data);
}

class BadReplyLengthTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(BadReplyLengthTest, IsRefusedWith180AndTheStreamStartsAgain) {
  PeerLog log;
  auto peer = std::make_unique<LoopbackServer>(2, [&](int index, PeerStream& stream) {
    if (index == 0) {
      ServeSetUp(stream, log, 0);
      // The text after the length must not be read as a further frame, which is why the client has
      // to give up this stream. The handler then keeps the connection open, so that the change of
      // connection is the client's doing.
      if (TakeRequest(stream, log)) stream.Write(Be32(GetParam()) + "garbage after the length");
      AwaitClientLeaving(stream);
    } else {
      Handshake(stream, log, 1);
      if (std::optional<Frame> request = TakeRequest(stream, log)) {
        SendReply(stream, request->sequence, Status(4));
      }
    }
  });
  RemoteService remote;
  ASSERT_TRUE(StartService(remote, *peer));
  size_t length = 0;
  EXPECT_EQ(Exchange(remote, BuildFlush(remote, 4), length), ReturnCodeOf(kErrBadMessage));
  // The length has to be checked before the buffer grows; otherwise 0xFFFFFFFF would ask for
  // almost 4 GiB.
  EXPECT_EQ(remote.reply.capacity(), framing::kInitialBufferCapacity) << "nothing allocated";
  ASSERT_EQ(Exchange(remote, BuildFlush(remote, 5), length), 1);
  EXPECT_EQ(ReplyStatusOf(remote, length), 4);
  TearDownRemote(remote);
  peer.reset();
  ASSERT_EQ(log.requests.size(), 3u);
  // The set-up had 1 and the refused flush 2. A repeat of that flush would stand here with
  // sequence number 2.
  EXPECT_EQ(log.requests[2].sequence, 3) << "the refused request is not sent again";
}

// 0 and 1 are too short for the 2-byte sequence number, the third value is the first one above the
// limit, and the last is the largest the field can hold.
INSTANTIATE_TEST_SUITE_P(Lengths, BadReplyLengthTest,
                         ::testing::Values(0u, 1u, framing::kMaxReplyLength + 1, 0xFFFFFFFFu));

// ---- Keep-alive ----------------------------------------------------------------

TEST(KeepAliveTest, SendsAFrameAtOnceAndThenAtTheInterval) {
  PeerLog log;
  std::promise<std::vector<std::string>> seen;
  auto peer = std::make_unique<LoopbackServer>(1, [&](int, PeerStream& stream) {
    ServeSetUp(stream, log, 1);
    std::vector<std::string> frames;
    while (frames.size() < 2) {
      // NextFrame and not NextRequest, which would skip the very frames this test counts.
      const std::optional<Frame> frame = NextFrame(stream);
      if (!frame) break;
      frames.push_back(frame->raw);
    }
    // Set even when the stream ended early, so that the test fails on the comparison rather than
    // on the time-out.
    seen.set_value(frames);
    AwaitClientLeaving(stream);
  });
  RemoteService remote;
  ASSERT_TRUE(StartService(remote, *peer));
  EXPECT_TRUE(remote.keepAliveThread.joinable());
  std::future<std::vector<std::string>> frames = seen.get_future();
  ASSERT_EQ(frames.wait_for(kLiveness), std::future_status::ready);
  // A length of 4, sequence number 0 and operation 24 (0x18), with no body.
  const std::string keepAlive("\x00\x00\x00\x04\x00\x00\x00\x18", 8);
  EXPECT_EQ(frames.get(), (std::vector<std::string>{keepAlive, keepAlive}));
}

TEST(KeepAliveTest, DestroyingTheServiceEndsTheWaitAtOnce) {
  PeerLog log;
  std::promise<void> firstFrame;
  auto peer = std::make_unique<LoopbackServer>(1, [&](int, PeerStream& stream) {
    ServeSetUp(stream, log, 3600);
    if (NextFrame(stream)) firstFrame.set_value();
    AwaitClientLeaving(stream);
  });
  RemoteService remote;
  ASSERT_TRUE(StartService(remote, *peer));
  // The first frame proves that the thread is running before the teardown begins.
  ASSERT_EQ(firstFrame.get_future().wait_for(kLiveness), std::future_status::ready);
  // The thread now waits for an hour; the teardown must end it (a hang here
  // is the failure).
  TearDownRemote(remote);
  EXPECT_FALSE(remote.keepAliveThread.joinable());
  EXPECT_FALSE(IsOpen(remote.connection));
}

TEST(KeepAliveTest, AFailedFrameMakesTheThreadReconnect) {
  PeerLog log;
  std::promise<void> reconnected;
  auto peer = std::make_unique<LoopbackServer>(2, [&](int index, PeerStream& stream) {
    if (index == 0) {
      ServeSetUp(stream, log, 1);
      NextFrame(stream);
      // After an orderly close a first write could still succeed; a reset makes the failure
      // certain to reach the client. No exchange is running, so only the keep-alive thread can
      // notice it and open connection 1.
      stream.ResetOnClose();  // the next frame fails
    } else {
      Handshake(stream, log, 1);
      if (NextFrame(stream)) reconnected.set_value();  // frames go on after it
      AwaitClientLeaving(stream);
    }
  });
  RemoteService remote;
  ASSERT_TRUE(StartService(remote, *peer));
  ASSERT_EQ(reconnected.get_future().wait_for(kLiveness), std::future_status::ready);
  TearDownRemote(remote);
}

}  // namespace
}  // namespace velk::remote
