// The catalogue's common frame on a live connection: exact request bytes,
// read data handed out as temporary blocks, and requests that cannot be
// built never reaching the wire.
#include "remote/catalogue.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/temporaries.h"
#include "remote/loopback_server.h"
#include "remote/scripted_peer.h"

namespace velk::remote {
namespace {

using velk::testing::AnswerHandshake;
using velk::testing::Frame;
using velk::testing::LoopbackServer;
using velk::testing::NextRequest;
using velk::testing::PeerStream;
using velk::testing::SendReply;
using velk::testing::Status;

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes.push_back(static_cast<char>(value));
  return bytes;
}

// Serves the set-up, then answers each request with the next raw reply
// frame of `replies`, recording the requests.
class Peer {
 public:
  explicit Peer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    server_ = std::make_unique<LoopbackServer>(1, [this](int, PeerStream& stream) {
      if (!AnswerHandshake(stream, 1)) return;
      std::optional<Frame> setup = NextRequest(stream);
      if (!setup || !SendReply(stream, setup->sequence, Status(0))) return;
      for (const std::string& reply : replies_) {
        std::optional<Frame> request = NextRequest(stream);
        if (!request) return;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back(request->raw);
        }
        stream.Write(reply);
      }
      char ignored;
      stream.Read(&ignored, 1);  // until the client leaves
    });
  }
  uint16_t port() const { return server_->port(); }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  std::vector<std::string> replies_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::unique_ptr<LoopbackServer> server_;  // last: its handler uses the members above
};

// The peer belongs to the fixture: it outlives the service, whose teardown
// closes the connection that the peer's handler waits on before the peer's
// destructor joins it.
class CatalogueTest : public ::testing::Test {
 protected:
  // Starts a peer answering with `replies` and sets up the service on it.
  void Start(std::vector<std::string> replies) {
    peer_ = std::make_unique<Peer>(std::move(replies));
    ASSERT_TRUE(ReserveMessageBuffers(remote_));
    ASSERT_TRUE(SetUpRemote(remote_, "127.0.0.1", peer_->port(), false, nullptr, "u", "p"));
  }
  void TearDown() override { TearDownRemote(remote_); }

  std::unique_ptr<Peer> peer_;
  RemoteService remote_;
  Temporaries temporaries_;
  CurrentTemporariesScope current_{temporaries_};  // as inside an exported call
};

TEST_F(CatalogueTest, ReadSendsTheFourteenByteRequestAndHandsOutTheRecord) {
  ASSERT_NO_FATAL_FAILURE(
      Start({Bytes({0, 0, 0, 0x0E, 0, 2, 0, 0, 0, 0, 0, 0, 0, 4, 'a', 'b', 'c', 'd'})}));
  const Block block = *Read(remote_, 5, 0);
  ASSERT_EQ(peer_->Requests().size(), 1u);
  EXPECT_EQ(peer_->Requests()[0], Bytes({0, 0, 0, 0x0A, 0, 2, 0, 0x24, 0, 0, 0, 5, 0, 0}));
  ASSERT_EQ(block.length, 4);
  EXPECT_EQ(std::string(static_cast<const char*>(block.data), 4), "abcd");
  EXPECT_EQ(temporaries_.WorkCount(), 1u) << "the record lies in a temporary block";
}

// A read answered "not found" or "end of file" hands a miss back; any other
// failure is raised.
TEST_F(CatalogueTest, AReadThatFindsNothingIsAMissOtherFailuresRaise) {
  ASSERT_NO_FATAL_FAILURE(Start({Bytes({0, 0, 0, 6, 0, 2, 0xFF, 0xFF, 0xFF, 0xF4}),
                                 Bytes({0, 0, 0, 6, 0, 3, 0xFF, 0xFF, 0xFF, 0xFD}),
                                 Bytes({0, 0, 0, 6, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF})}));
  const OrMiss<Block> notFound = Read(remote_, 5, 0);
  ASSERT_TRUE(notFound.missed());
  EXPECT_EQ(notFound.miss().number(), kErrNotFound);
  const OrMiss<uint64_t> end = GetNextPosition(remote_, 5, 0);
  ASSERT_TRUE(end.missed());
  EXPECT_EQ(end.miss().number(), kErrEndOfFile);
  try {
    (void)IndexRead(remote_, 5, 1, 0);
    FAIL() << "a busy record came back as a miss";
  } catch (const Error& error) {
    EXPECT_EQ(error.number(), kErrBusy);
  }
}

TEST_F(CatalogueTest, ARequestThatCannotBeBuiltIsNeverSent) {
  ASSERT_NO_FATAL_FAILURE(Start({Bytes({0, 0, 0, 0x06, 0, 3, 0, 0, 0, 0})}));
  try {
    KeyRemove(remote_, 5, "key", -1);
    FAIL() << "a negative key length was sent";
  } catch (const Error& error) {
    EXPECT_EQ(error.number(), kErrBadMessage);
  }
  // The failed request took sequence number 2; the next one carries 3.
  Flush(remote_, 5);
  ASSERT_EQ(peer_->Requests().size(), 1u);
  EXPECT_EQ(peer_->Requests()[0], Bytes({0, 0, 0, 0x08, 0, 3, 0, 9, 0, 0, 0, 5}));
}

}  // namespace
}  // namespace velk::remote
