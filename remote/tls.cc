#include "remote/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>

#include "platform/platform.h"

namespace velk::remote {
namespace {

using std::chrono::milliseconds;

int WaitMilliseconds(milliseconds limit) {
  return static_cast<int>(std::clamp<int64_t>(limit.count(), 0, INT_MAX));
}

bool IsAddressLiteral(const std::string& host) {
  in6_addr address;
  return inet_pton(AF_INET, host.c_str(), &address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &address) == 1;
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
  for (;;) {
    ERR_clear_error();
    const int result = SSL_connect(tls);
    if (result == 1) break;
    const int reason = SSL_get_error(tls, result);
    const bool wants = reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE;
    const platform::SocketWait wait =
        reason == SSL_ERROR_WANT_READ ? platform::SocketWait::kReadable : platform::SocketWait::kWritable;
    if (!wants || !platform::WaitSocket(socket, wait, WaitMilliseconds(limit))) {
      ERR_clear_error();
      return false;
    }
  }
  return SSL_get_verify_result(tls) == X509_V_OK && SSL_get0_peer_certificate(tls) != nullptr;
}

// ---- The socket under a TLS connection ---------------------------------------
//
// The TLS library's own socket layer writes with write(2), which raises
// SIGPIPE when the peer has gone; blocking the signal around every transfer
// would cost several system calls per read and write. This layer moves the
// bytes through the platform's Send and Receive instead, which never raise
// the signal, so a transfer costs exactly its own send or receive. The
// socket stays the transport's: freeing the TLS object leaves it open.

int SocketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

// A would-block or an interrupted call is a retry for the TLS library: it
// reports "want read" or "want write" and the transport waits or tries again.
bool Retryable(int64_t result) { return result == -EAGAIN || result == -EWOULDBLOCK || result == -EINTR; }

int SocketWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  BIO_clear_retry_flags(bio);
  const int64_t result = platform::Send(SocketOf(bio), data, size);
  if (result >= 0) {
    *written = static_cast<size_t>(result);
    return 1;
  }
  if (Retryable(result)) BIO_set_retry_write(bio);
  return 0;
}

int SocketRead(BIO* bio, char* into, size_t size, size_t* got) {
  BIO_clear_retry_flags(bio);
  const int64_t result = platform::Receive(SocketOf(bio), into, size);
  if (result > 0) {
    *got = static_cast<size_t>(result);
    return 1;
  }
  if (result == 0) {
    BIO_set_flags(bio, BIO_FLAGS_IN_EOF);  // the stream ended: BIO_eof says so
  } else if (Retryable(result)) {
    BIO_set_retry_read(bio);
  }
  return 0;
}

long SocketControl(BIO* bio, int command, long, void* pointer) {
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;  // nothing is held back
    case BIO_CTRL_EOF: return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_C_GET_FD:
      if (pointer != nullptr) *static_cast<int*>(pointer) = SocketOf(bio);
      return SocketOf(bio);
    case BIO_CTRL_GET_CLOSE: return BIO_NOCLOSE;
    case BIO_CTRL_SET_CLOSE: return 1;
    default: return 0;
  }
}

int SocketCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int SocketDestroy(BIO*) { return 1; }  // the socket belongs to the transport

// Made once per process; never freed (the TLS library may still use it
// while the process ends).
const BIO_METHOD* SocketMethod() {
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                    "velk socket");
    if (made == nullptr) return static_cast<BIO_METHOD*>(nullptr);
    if (BIO_meth_set_write_ex(made, SocketWrite) != 1 || BIO_meth_set_read_ex(made, SocketRead) != 1 ||
        BIO_meth_set_ctrl(made, SocketControl) != 1 || BIO_meth_set_create(made, SocketCreate) != 1 ||
        BIO_meth_set_destroy(made, SocketDestroy) != 1) {
      BIO_meth_free(made);
      return static_cast<BIO_METHOD*>(nullptr);
    }
    return made;
  }();
  return method;
}

// Puts `socket` under `tls` for both directions; false when no BIO could be
// made.
bool AttachSocket(SSL* tls, int socket) {
  const BIO_METHOD* method = SocketMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return false;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(socket)));
  SSL_set_bio(tls, bio, bio);  // one BIO for both: the TLS object frees it once
  return true;
}

}  // namespace

// OpenSSL 3 registers its ciphers and digests and loads its error texts
// through this one call, which is itself safe to race; the flag spares later
// connections the call. A failed initialisation is tried again by the next
// Connect. OpenSSL keeps its own allocator: installing another one is
// refused once anything in the process has used OpenSSL, and refusing every
// connection for that reason would make remote services unusable there.
bool InitialiseTls() {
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

ssl_ctx_st* NewTlsContext(const std::optional<std::string>& caFile) {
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
  // A record comes in with one receive, not one for its header and one for
  // the rest; what is read beyond it waits in the TLS object (TlsHasPending).
  SSL_CTX_set_read_ahead(context, 1);
  return context;
}

void FreeTlsContext(ssl_ctx_st* context) { SSL_CTX_free(context); }

ssl_st* StartTls(ssl_ctx_st* context, int socket, const std::string& host, milliseconds limit) {
  SSL* tls = SSL_new(context);
  if (tls == nullptr || !AttachSocket(tls, socket) || !ExpectServer(tls, host) ||
      !Handshake(tls, socket, limit)) {
    SSL_free(tls);
    ERR_clear_error();
    return nullptr;
  }
  return tls;
}

void FreeTls(ssl_st* tls) { SSL_free(tls); }

bool TlsHasPending(ssl_st* tls) { return SSL_has_pending(tls) == 1; }

TransferStep TlsStep(SSL* tls, Direction direction, uint8_t* at, size_t size, size_t& moved) {
  const int chunk = static_cast<int>(std::min<size_t>(size, INT_MAX));
  ERR_clear_error();
  const int result = direction == Direction::kRead ? SSL_read(tls, at, chunk) : SSL_write(tls, at, chunk);
  if (result > 0) {
    moved = static_cast<size_t>(result);
    return TransferStep::kProgress;
  }
  const int reason = SSL_get_error(tls, result);
  switch (reason) {
    case SSL_ERROR_ZERO_RETURN: return TransferStep::kEnd;
    case SSL_ERROR_WANT_READ: return TransferStep::kWaitRead;
    case SSL_ERROR_WANT_WRITE: return TransferStep::kWaitWrite;
    default:
      ERR_clear_error();
      return TransferStep::kFailed;
  }
}

}  // namespace velk::remote
