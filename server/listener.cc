/*
 * Opens the configured listening sockets and takes each new connection from accept to a session.
 * The main loop calls AcceptFrom when a socket is readable; it closes connections over the limits
 * and gives each other one a detached thread, which does the TLS and token steps and hands the
 * stream to the registry. Those threads use the Acceptor and the listeners by reference, so both
 * must outlive them: shutdown waits until the shared pending count is zero, or ends the process.
 */
#include "server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/coding.h"
#include "server/log.h"

namespace velk::server {
namespace {

// Returns the bare host, which the registry gets; withPort receives the form for log lines. IPv6
// hosts are bracketed there because their own colons would run into the port's.
std::string AddressText(const sockaddr_storage& address, std::string* withPort) {
  char host[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    port = ntohs(v6.sin6_port);
  }
  if (withPort != nullptr) {
    const bool v6 = address.ss_family == AF_INET6;
    withPort->clear();
    if (v6) withPort->push_back('[');
    withPort->append(host);
    if (v6) withPort->push_back(']');
    withPort->push_back(':');
    withPort->append(std::to_string(port));
  }
  return host;
}

}  // namespace

// Stops at the first address that fails; sockets bound before it stay open in listeners.
std::string BindListeners(const Config& config, std::vector<Listener>& listeners) {
  for (const ListenAddress& wanted : config.listeners) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(wanted.port);
    if (getaddrinfo(wanted.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
      return "cannot resolve listen address " + wanted.host;
    }
    const int s = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    bool bound = s >= 0;
    if (bound) {
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // Keeps an IPv6 wildcard socket from also claiming IPv4, so a separate IPv4 listener can use
      // the same port.
      if (found->ai_family == AF_INET6) ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      bound = ::bind(s, found->ai_addr, found->ai_addrlen) == 0 && ::listen(s, 128) == 0;
    }
    freeaddrinfo(found);
    if (!bound) {
      // Read before close, which may overwrite errno.
      const std::string why = std::strerror(errno);
      if (s >= 0) ::close(s);
      return "cannot listen on " + wanted.host + ":" + port + ": " + why;
    }
    // A wanted port of 0 lets the kernel choose, so the real port has to be asked for; the port
    // file reports this one.
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length);
    Listener listener{s, wanted, 0};
    listener.boundPort = local.ss_family == AF_INET6
                             ? ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port)
                             : ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
    listeners.push_back(listener);
    Log(LogLevel::kInfo, "listening",
        "address=" + Quoted(wanted.host) + " port=" + std::to_string(listener.boundPort) +
            (wanted.tls ? " tls=yes" : " tls=no"));
  }
  return {};
}

// At most 64 connections per call, so a busy listener cannot keep the main loop from signals and
// the other sockets. What is left makes the next poll return at once.
void Acceptor::AcceptFrom(const Listener& listener) {
  for (int round = 0; round < 64; ++round) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const int s = ::accept4(listener.socket, reinterpret_cast<sockaddr*>(&from), &length,
                            SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) return;
    std::string peer;
    std::string address = AddressText(from, &peer);
    // With a handshake limit of 64, a connection that finds 63 pending goes on and one that finds
    // 64 is closed.
    if (server_.stopping.load() || Stream::OpenCount() >= server_.config.maxConnections ||
        pending_.load() >= server_.config.maxPendingHandshakes) {
      Log(LogLevel::kWarn, "limit-reached", "peer=" + Quoted(peer) + " limit=connections");
      ::close(s);
      continue;
    }
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Counted before the thread exists, so the next round's limit check and a shutdown already see
    // it.
    pending_.fetch_add(1);
    try {
      std::thread(&Acceptor::Handshake, this, s, std::move(peer), std::move(address),
                  std::cref(listener))
          .detach();
    } catch (const std::system_error&) {
      // No thread started, so Handshake will not give back the count or close the socket.
      pending_.fetch_sub(1);
      ::close(s);
    }
  }
}

void Acceptor::Handshake(int socket, std::string peer, std::string address,
                         const Listener& listener) {
  auto stream = std::make_unique<Stream>(socket, peer, listener.address.tls ? "tls" : "plain");
  // One deadline for all steps: with a timeout of 10 seconds, a TLS handshake that takes 7 leaves
  // 3 for the token and the answer.
  const auto deadline = Clock::now() + std::chrono::seconds(server_.config.handshakeTimeout);
  Log(LogLevel::kDebug, "connection-accepted", "peer=" + Quoted(peer));
  bool ready = true;
  if (listener.address.tls) {
    SSL_CTX* context = tls_.Acquire();
    ready = context != nullptr && stream->AcceptTls(context, deadline);
    // Gives back the reference from Acquire on success and failure alike; null is accepted, and an
    // SSL object holds its own reference.
    SSL_CTX_free(context);
    if (!ready) Log(LogLevel::kInfo, "connection-closed", "peer=" + Quoted(peer) + " reason=tls-handshake");
  }
  uint8_t token[8];
  if (ready && stream->ReadExactly(token, sizeof token, deadline) != Stream::Result::kData) {
    Log(LogLevel::kInfo, "connection-closed", "peer=" + Quoted(peer) + " reason=no-token");
    ready = false;
  }
  if (ready) {
    const Registry::Decision decision = registry_.Decide(GetU64(token), address);
    uint8_t answer[8];
    PutU64(answer, decision.value);
    // Sent before Complete hands the stream over, so nothing of the session can precede it. A
    // refused client gets its answer too.
    const bool sent = stream->WriteAll(answer, deadline);
    if (decision.answer == Registry::Answer::kRefused) {
      Log(LogLevel::kInfo, "connection-closed", "peer=" + Quoted(peer) + " reason=token-refused");
    } else if (sent || decision.answer == Registry::Answer::kNew) {
      // A new session starts even without its stream: it expires unset-up.
      registry_.Complete(decision, sent ? std::move(stream) : nullptr);
    }
  }
  // The stream goes before the count drops, and the count is the last member touched: at zero,
  // shutdown may go on to destroy the Acceptor.
  stream.reset();
  pending_.fetch_sub(1);
}

}  // namespace velk::server
