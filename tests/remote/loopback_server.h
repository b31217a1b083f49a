// A test peer on 127.0.0.1: accepts a given number of connections and runs a
// scripted handler on each (plain, or TLS with a server context per
// connection). Blocking sockets with 10-second time-outs, so that a failing
// test ends instead of hanging.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velk::testing {

// One accepted connection, seen from the server.
class PeerStream {
 public:
  PeerStream(int socket, SSL* tls) : socket_(socket), tls_(tls) {}

  // Reads exactly `count` bytes; false on end of stream, failure or time-out.
  bool Read(void* buffer, size_t count) {
    auto* at = static_cast<uint8_t*>(buffer);
    while (count > 0) {
      const long got = tls_ != nullptr ? SSL_read(tls_, at, static_cast<int>(count))
                                       : recv(socket_, at, count, 0);
      if (got <= 0) {
        lastErrno_ = got < 0 ? errno : 0;
        return false;
      }
      at += got;
      count -= static_cast<size_t>(got);
    }
    return true;
  }

  std::string Read(size_t count) {
    std::string bytes(count, '\0');
    if (!Read(bytes.data(), count)) return {};
    return bytes;
  }

  bool Write(const void* buffer, size_t count) {
    const auto* at = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
      const long put = tls_ != nullptr ? SSL_write(tls_, at, static_cast<int>(count))
                                       : send(socket_, at, count, MSG_NOSIGNAL);
      if (put <= 0) return false;
      at += put;
      count -= static_cast<size_t>(put);
    }
    return true;
  }

  bool Write(const std::string& bytes) { return Write(bytes.data(), bytes.size()); }

  // Sends a TLS close-notify (TLS only).
  void ShutDownTls() {
    if (tls_ != nullptr) SSL_shutdown(tls_);
  }

  // Makes the coming close reset the connection instead of ending it.
  void ResetOnClose() {
    const linger abortive{1, 0};
    setsockopt(socket_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  }

  // The errno of the last failed read, 0 after an orderly end of stream
  // (ECONNRESET after a reset).
  int lastErrno() const { return lastErrno_; }

 private:
  int socket_;
  SSL* tls_;
  int lastErrno_ = 0;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(int index, PeerStream& stream)>;

  // Accepts up to `connections` connections and runs `handler` on each, on a
  // thread per connection (so that a client can reconnect while the handler
  // of its old connection still runs). `contexts` empty: plain; otherwise
  // connection i uses contexts[min(i, size - 1)], and a connection whose
  // handshake fails is closed without calling the handler.
  LoopbackServer(int connections, Handler handler, std::vector<SSL_CTX*> contexts = {})
      : handler_(std::move(handler)), contexts_(std::move(contexts)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        pipe2(stopPipe_, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this, connections] { Accept(connections); });
  }

  // Stops accepting (connections already queued are still served), waits for
  // every handler to return and closes the listener.
  ~LoopbackServer() {
    const char stop = 0;
    [[maybe_unused]] const ssize_t ignored = write(stopPipe_[1], &stop, 1);
    acceptor_.join();
    for (std::thread& handler : handlers_) handler.join();
    close(listener_);
    close(stopPipe_[0]);
    close(stopPipe_[1]);
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void Accept(int connections) {
    BlockSigPipe();
    for (int index = 0; index < connections; ++index) {
      pollfd entries[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      if (poll(entries, 2, 10000) < 1 || (entries[0].revents & POLLIN) == 0) return;
      const int peer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      ++accepted_;
      handlers_.emplace_back([this, index, peer] { Handle(index, peer); });
    }
  }

  void Handle(int index, int peer) {
    BlockSigPipe();
    const timeval limit{10, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(peer, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* tls = nullptr;
    bool ready = true;
    if (!contexts_.empty()) {
      SSL_CTX* context = contexts_[std::min<size_t>(index, contexts_.size() - 1)];
      tls = SSL_new(context);
      ready = tls != nullptr && SSL_set_fd(tls, peer) == 1 && SSL_accept(tls) == 1;
      ERR_clear_error();
    }
    if (ready) {
      PeerStream stream(peer, tls);
      handler_(index, stream);
    }
    SSL_free(tls);
    close(peer);
  }

  // A client that goes away mid-write must not kill the test process.
  static void BlockSigPipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  }

  Handler handler_;
  std::vector<SSL_CTX*> contexts_;
  int listener_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::vector<std::thread> handlers_;  // touched by the acceptor thread only until it is joined
  std::thread acceptor_;
};

// A loopback port with nothing listening on it, for as long as this object
// lives: the port stays bound to a socket that never listens, so connections
// to it are refused and no other socket (a test server in a parallel test
// process, say) can take the port meanwhile.
class RefusingLoopbackPort {
 public:
  RefusingLoopbackPort() {
    socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot bind on loopback");
    }
    port_ = ntohs(address.sin_port);
  }
  ~RefusingLoopbackPort() { close(socket_); }
  RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
  RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  int socket_ = -1;
  uint16_t port_ = 0;
};

}  // namespace velk::testing
