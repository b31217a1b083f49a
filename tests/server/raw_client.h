// A byte-level client for the server's protocol tests: a plain TCP
// connection on loopback that sends exactly the bytes a test gives and reads
// replies with a bounded wait.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/coding.h"

namespace velk::testing {

using Bytes = std::vector<uint8_t>;

// Request frame builder: header, then fields appended in order.
class Frame {
 public:
  Frame(uint16_t sequence, uint16_t operation) { bytes_ = {0, 0, 0, 0, 0, 0, 0, 0}; Store(4, sequence, 2); Store(6, operation, 2); }
  Frame& U8(uint8_t v) { return Put(v, 1); }
  Frame& U16(uint16_t v) { return Put(v, 2); }
  Frame& U32(uint32_t v) { return Put(v, 4); }
  Frame& U64(uint64_t v) { return Put(v, 8); }
  Frame& Text(const char* text) {
    if (text == nullptr) return U32(0);
    const std::string s(text);
    U32(static_cast<uint32_t>(s.size() + 1));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    bytes_.push_back(0);
    return *this;
  }
  Frame& Data(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  Frame& Raw(const Bytes& raw) {
    bytes_.insert(bytes_.end(), raw.begin(), raw.end());
    return *this;
  }
  Bytes Build() const {
    Bytes out = bytes_;
    PutU32(out.data(), static_cast<uint32_t>(out.size() - 4));
    return out;
  }

 private:
  Frame& Put(uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  void Store(size_t at, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes_[at + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
  }
  Bytes bytes_;
};

class RawClient {
 public:
  explicit RawClient(int port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int one = 1;
    ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int socket() const { return socket_; }
  void Close() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
  }
  // Resets the connection (linger 0), as the client does when it reconnects.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(socket_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  bool Send(const Bytes& bytes) {
    return ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Exactly `count` bytes within `limit`; fewer when the stream ends or the
  // wait runs out.
  Bytes Read(size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entry{socket_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
      uint8_t buffer[4096];
      const ssize_t n = ::recv(socket_, buffer, std::min(sizeof buffer, count - out.size()), 0);
      if (n <= 0) break;
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }
  // True when the server has closed the connection within `limit`.
  bool ClosedByServer(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entry{socket_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
      uint8_t buffer[256];
      const ssize_t n = ::recv(socket_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
  }

  // The token handshake: sends `token`, returns the answer (0 when none).
  uint64_t Handshake(uint64_t token) {
    uint8_t bytes[8];
    PutU64(bytes, token);
    if (!Send(Bytes(bytes, bytes + 8))) return 0;
    const Bytes answer = Read(8);
    return answer.size() == 8 ? GetU64(answer.data()) : 0;
  }
  // One reply: the sequence number and the body, empty when none came.
  struct Reply {
    uint16_t sequence = 0;
    Bytes body;
    int32_t status() const {
      return body.size() >= 4 ? static_cast<int32_t>(GetU32(body.data())) : INT32_MIN;
    }
    uint32_t U32At(size_t at) const { return body.size() >= at + 4 ? GetU32(body.data() + at) : 0; }
  };
  Reply Receive() {
    Reply reply;
    const Bytes length = Read(4);
    if (length.size() != 4) return reply;
    const uint32_t n = GetU32(length.data());
    if (n < 2 || n > (1u << 24)) return reply;
    const Bytes rest = Read(n);
    if (rest.size() != n) return reply;
    reply.sequence = GetU16(rest.data());
    reply.body.assign(rest.begin() + 2, rest.end());
    return reply;
  }
  Reply Call(const Bytes& request) {
    Send(request);
    return Receive();
  }
  // A new session: token 0, then the set-up with `text1`, `text2`.
  uint64_t StartSession(const char* text1 = "user", const char* text2 = "secret") {
    const uint64_t token = Handshake(0);
    if (token < 2) return 0;
    const Reply reply = Call(Frame(1, 34).Text(text1).Text(text2).Build());
    return reply.status() >= 1 ? token : 0;
  }

 private:
  int socket_ = -1;
  bool connected_ = false;
};

}  // namespace velk::testing
