// The server's read path over TLS: it reads whole records ahead, so frames
// whose records arrived in one segment must all be served from what it
// holds, without waiting for the socket to show more bytes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/coding.h"
#include "remote/test_certificates.h"
#include "remote/transport.h"
#include "server/raw_client.h"
#include "server/server_process.h"
#include "temp_dir.h"
#include "velk.h"

namespace velk::testing {
namespace {

bool Write(remote::Connection& connection, const Bytes& bytes) {
  size_t count = bytes.size();
  return remote::WriteAll(connection, bytes.data(), count) && count == bytes.size();
}

Bytes Read(remote::Connection& connection, size_t wanted) {
  Bytes bytes(wanted);
  size_t count = wanted;
  if (!remote::ReadAll(connection, bytes.data(), count) || count != wanted) return {};
  return bytes;
}

// Holds back what the connection writes until the end of the scope, which
// sends it in as few segments as it fits.
class Corked {
 public:
  explicit Corked(int socket) : socket_(socket) { Set(1); }
  ~Corked() { Set(0); }

 private:
  void Set(int on) { ::setsockopt(socket_, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
  int socket_;
};

TEST(RequestPath, TlsFramesThatArriveTogetherAreAllServed) {
  ASSERT_EQ(VelkLibInit(1), 1);
  TempDir root, scratch;
  Identity identity(scratch.path(), "server", "DNS:localhost,IP:127.0.0.1");
  const std::string key = scratch.path() + "/server.key";
  identity.WriteKey(key);
  ServerProcess server(root.path(), scratch.path(), Transport::kPlain,
                       {"--listen-tls", "127.0.0.1:0", "--tls-cert", identity.pemPath(), "--tls-key", key});
  int tlsPort = 0;
  std::ifstream ports(scratch.path() + "/ports");
  std::string kind, host;
  for (int port = 0; ports >> kind >> host >> port;) {
    if (kind == "tls") tlsPort = port;
  }
  ASSERT_NE(tlsPort, 0);

  remote::Connection connection;
  ASSERT_TRUE(remote::Connect(connection, "127.0.0.1", static_cast<uint16_t>(tlsPort), true,
                              identity.pemPath().c_str(), std::chrono::milliseconds(5000)));
  ASSERT_TRUE(Write(connection, Bytes(8, 0)));  // token 0: a new session
  const Bytes token = Read(connection, 8);
  ASSERT_EQ(token.size(), 8u);
  ASSERT_GE(GetU64(token.data()), 2u);

  // A keep-alive, the set-up and a call, three records in one segment: the
  // first read takes them all in, and only the first frame is decrypted.
  {
    Corked corked(connection.socket);
    ASSERT_TRUE(Write(connection, Bytes{0, 0, 0, 4, 0, 0, 0, 24}));
    ASSERT_TRUE(Write(connection, Frame(1, 34).Text("user").Text("secret").Build()));
    ASSERT_TRUE(Write(connection, Frame(2, 20).U16(0).Build()));  // VelkGetServiceOption
  }
  for (const uint16_t sequence : {1, 2}) {
    SCOPED_TRACE(sequence);
    const Bytes length = Read(connection, 4);
    ASSERT_EQ(length.size(), 4u) << "no reply: the frame was left unserved in the read-ahead";
    const Bytes reply = Read(connection, GetU32(length.data()));
    ASSERT_GE(reply.size(), 6u);
    EXPECT_EQ(GetU16(reply.data()), sequence);
  }
  remote::CloseConnection(connection);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace velk::testing
