#include "remote/transport.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/platform.h"

namespace velk::remote {
namespace {

using std::chrono::milliseconds;

// ---- One-time TLS library initialisation ---------------------------------

// OpenSSL 3 registers its ciphers and digests and loads its error texts
// through this one call, which is itself safe to race; the flag spares later
// connections the call. A failed initialisation is tried again by the next
// Connect. OpenSSL keeps its own allocator: installing another one is
// refused once anything in the process has used OpenSSL, and refusing every
// connection for that reason would make remote services unusable there.
bool InitialiseTlsLibrary() {
  static std::atomic<bool> initialised{false};
  static std::mutex initialising;
  if (initialised.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lock(initialising);
  if (initialised.load(std::memory_order_relaxed)) return true;
  const uint64_t options = OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                           OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS;
  if (OPENSSL_init_ssl(options, nullptr) != 1) {
    ERR_clear_error();
    return false;
  }
  initialised.store(true, std::memory_order_release);
  return true;
}

// ---- Waiting -----------------------------------------------------------------

int WaitMilliseconds(milliseconds limit) {
  return static_cast<int>(std::clamp<int64_t>(limit.count(), 0, INT_MAX));
}

// Waits until `socket` is ready to read or write, at most `limit`.
bool WaitReady(int socket, platform::SocketWait wait, milliseconds limit) {
  return platform::WaitSocket(socket, wait, WaitMilliseconds(limit));
}

// ---- TLS -------------------------------------------------------------------------

bool IsAddressLiteral(const std::string& host) {
  in6_addr address;
  return inet_pton(AF_INET, host.c_str(), &address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// A client context that verifies the server against `caFile`, or against
// the system's default trust store when there is none. nullptr on failure.
SSL_CTX* NewTlsContext(const std::optional<std::string>& caFile) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return nullptr;
  const bool trusted = caFile ? SSL_CTX_load_verify_locations(context, caFile->c_str(), nullptr) == 1
                              : SSL_CTX_set_default_verify_paths(context) == 1;
  if (!trusted) {
    SSL_CTX_free(context);
    return nullptr;
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // Reads retry by themselves after TLS-level traffic that carries no data.
  SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY);
  // A peer that closes the socket without a close-notify has ended the
  // stream like one that sends it; both read as a zero count.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  return context;
}

// Binds the expected server identity into `tls`: the host name (also sent
// as the server name) or, for an address literal, the IP address.
bool ExpectServer(SSL* tls, const std::string& host) {
  if (IsAddressLiteral(host)) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), host.c_str()) == 1;
  }
  SSL_set_hostflags(tls, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(tls, host.c_str()) == 1 && SSL_set_tlsext_host_name(tls, host.c_str()) == 1;
}

// Runs the handshake to its end, waiting at most `limit` per stall, and
// checks that the server's certificate was verified.
bool Handshake(SSL* tls, int socket, milliseconds limit) {
  // OpenSSL writes to the socket with write(2), which raises SIGPIPE when
  // the peer has gone; the guard keeps that from ending the process.
  platform::PipeSignalGuard guard;
  for (;;) {
    ERR_clear_error();
    const int result = SSL_connect(tls);
    if (result == 1) break;
    const int reason = SSL_get_error(tls, result);
    const bool wants = reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE;
    const platform::SocketWait wait =
        reason == SSL_ERROR_WANT_READ ? platform::SocketWait::kReadable : platform::SocketWait::kWritable;
    if (!wants || !WaitReady(socket, wait, limit)) {
      ERR_clear_error();
      return false;
    }
  }
  return SSL_get_verify_result(tls) == X509_V_OK && SSL_get0_peer_certificate(tls) != nullptr;
}

// ---- Transfers -------------------------------------------------------------------

enum class Direction { kRead, kWrite };
enum class Step { kProgress, kEnd, kWaitRead, kWaitWrite, kFailed };

Step PlainStep(int socket, Direction direction, uint8_t* at, size_t size, size_t& moved) {
  const int64_t result = direction == Direction::kRead ? platform::Receive(socket, at, size)
                                                       : platform::Send(socket, at, size);
  if (result > 0) {
    moved = static_cast<size_t>(result);
    return Step::kProgress;
  }
  if (result == 0) return Step::kEnd;
  if (result == -EINTR) return Step::kProgress;  // nothing moved; try again
  if (result == -EAGAIN || result == -EWOULDBLOCK) {
    return direction == Direction::kRead ? Step::kWaitRead : Step::kWaitWrite;
  }
  return Step::kFailed;
}

Step TlsStep(SSL* tls, Direction direction, uint8_t* at, size_t size, size_t& moved) {
  const int chunk = static_cast<int>(std::min<size_t>(size, INT_MAX));
  ERR_clear_error();
  const int result = direction == Direction::kRead ? SSL_read(tls, at, chunk) : SSL_write(tls, at, chunk);
  if (result > 0) {
    moved = static_cast<size_t>(result);
    return Step::kProgress;
  }
  const int reason = SSL_get_error(tls, result);
  switch (reason) {
    case SSL_ERROR_ZERO_RETURN: return Step::kEnd;
    case SSL_ERROR_WANT_READ: return Step::kWaitRead;
    case SSL_ERROR_WANT_WRITE: return Step::kWaitWrite;
    default:
      ERR_clear_error();
      return Step::kFailed;
  }
}

bool Transfer(Connection& connection, Direction direction, uint8_t* buffer, size_t& count) {
  const size_t wanted = count;
  count = 0;
  if (wanted == 0) return true;
  if (connection.socket < 0) return false;
  std::optional<platform::PipeSignalGuard> guard;
  if (connection.tls != nullptr) guard.emplace();
  size_t done = 0;
  while (done < wanted) {
    size_t moved = 0;
    const Step step = connection.tls != nullptr
                          ? TlsStep(connection.tls, direction, buffer + done, wanted - done, moved)
                          : PlainStep(connection.socket, direction, buffer + done, wanted - done, moved);
    switch (step) {
      case Step::kProgress: done += moved; break;
      case Step::kEnd: return true;  // count stays 0
      case Step::kWaitRead:
      case Step::kWaitWrite:
        if (!WaitReady(connection.socket,
                       step == Step::kWaitRead ? platform::SocketWait::kReadable
                                               : platform::SocketWait::kWritable,
                       connection.waitLimit)) {
          return false;
        }
        break;
      case Step::kFailed: return false;
    }
  }
  count = done;
  return true;
}

// Closes the socket and frees the TLS connection object; keeps the target
// and the TLS context so that the connection can be made again.
void ResetConnection(Connection& connection) {
  if (connection.tls != nullptr) {
    SSL_free(connection.tls);
    connection.tls = nullptr;
  }
  if (connection.socket >= 0) {
    platform::CloseSocket(connection.socket);
    connection.socket = -1;
  }
}

}  // namespace

Connection::~Connection() { CloseConnection(*this); }

Connection::Connection(Connection&& other) noexcept { *this = std::move(other); }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    CloseConnection(*this);
    caFilePath = std::move(other.caFilePath);
    host = std::move(other.host);
    port = other.port;
    useTls = other.useTls;
    waitLimit = other.waitLimit;
    socket = std::exchange(other.socket, -1);
    tls = std::exchange(other.tls, nullptr);
    tlsContext = std::exchange(other.tlsContext, nullptr);
    open = std::exchange(other.open, false);
    other.caFilePath.reset();
  }
  return *this;
}

bool Connect(Connection& connection, const char* host, uint16_t port, bool useTls,
             const char* caFile, milliseconds waitLimit) {
  if (host == nullptr) return false;
  // A plain connection never touches the TLS library.
  if (useTls && !InitialiseTlsLibrary()) return false;
  // Built aside and moved in only when complete: its destructor frees
  // whatever a failed attempt allocated.
  Connection fresh;
  fresh.host = host;
  fresh.port = port;
  fresh.useTls = useTls;
  fresh.waitLimit = waitLimit;
  if (caFile != nullptr) fresh.caFilePath = caFile;
  if (useTls) {
    fresh.tlsContext = NewTlsContext(fresh.caFilePath);
    if (fresh.tlsContext == nullptr) return false;
  }
  fresh.socket = platform::ConnectTcp(fresh.host.c_str(), port, WaitMilliseconds(waitLimit));
  if (fresh.socket < 0) return false;
  if (useTls) {
    fresh.tls = SSL_new(fresh.tlsContext);
    if (fresh.tls == nullptr || SSL_set_fd(fresh.tls, fresh.socket) != 1 ||
        !ExpectServer(fresh.tls, fresh.host) ||
        !Handshake(fresh.tls, fresh.socket, waitLimit)) {
      ERR_clear_error();
      return false;
    }
  }
  fresh.open = true;
  connection = std::move(fresh);
  return true;
}

bool ReadAll(Connection& connection, void* buffer, size_t& count) {
  return Transfer(connection, Direction::kRead, static_cast<uint8_t*>(buffer), count);
}

bool WriteAll(Connection& connection, const void* buffer, size_t& count) {
  // The write path only reads from the buffer.
  return Transfer(connection, Direction::kWrite,
                  const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer)), count);
}

bool Reconnect(Connection& connection) {
  if (!connection.open) return false;
  Connection fresh;
  bool replaced = Connect(fresh, connection.host.c_str(), connection.port, connection.useTls,
                          connection.caFilePath ? connection.caFilePath->c_str() : nullptr,
                          connection.waitLimit);
  // A socket already closed by an earlier failed reconnection has nothing
  // left to abort; that must not stand in the way of the new connection.
  if (replaced && connection.socket >= 0) {
    if (platform::SetAbortiveClose(connection.socket) != 0) {
      CloseConnection(fresh);
      replaced = false;
    }
  }
  if (!replaced) {
    ResetConnection(connection);
    return false;
  }
  connection = std::move(fresh);  // closes the old socket, with the reset set above
  return true;
}

void CloseConnection(Connection& connection) {
  ResetConnection(connection);
  if (connection.tlsContext != nullptr) {
    SSL_CTX_free(connection.tlsContext);
    connection.tlsContext = nullptr;
  }
  connection.caFilePath.reset();
  connection.open = false;
}

}  // namespace velk::remote
