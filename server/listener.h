// Listening sockets and the handshake stage: accept (within the connection
// limits), the TLS handshake on a TLS listener, and the token handshake,
// all within the handshake deadline, each on a short-lived thread of its
// own so that no slow client holds up another.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "server/config.h"
#include "server/session.h"
#include "server/tls.h"

namespace velk::server {

struct Listener {
  int socket = -1;
  ListenAddress address;
  uint16_t boundPort = 0;
};

// Binds every configured listener. Empty text on success.
std::string BindListeners(const Config& config, std::vector<Listener>& listeners);

class Acceptor {
 public:
  Acceptor(ServerContext& server, Registry& registry, TlsContext& tls)
      : server_(server), registry_(registry), tls_(tls) {}
  // Accepts what the listener has waiting.
  void AcceptFrom(const Listener& listener);
  // Handshakes still running.
  int Pending() const { return pending_.load(); }

 private:
  void Handshake(int socket, std::string peer, std::string address, const Listener& listener);

  ServerContext& server_;
  Registry& registry_;
  TlsContext& tls_;
  std::atomic<int> pending_{0};
};

}  // namespace velk::server
