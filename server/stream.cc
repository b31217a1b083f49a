/*
 * Carries one client connection's bytes over a non-blocking socket, through OpenSSL once AcceptTls
 * has set `tls_` and plainly otherwise. Reads and writes try the call first, poll only when it
 * cannot go on, then try again. The deadline is a point in time, so all the waits of one operation
 * share it. On a TLS connection AcceptTls has to succeed before the first read or write.
 */
#include "server/stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace velk::server {
namespace {

std::atomic<int> openStreams{0};

// A passed deadline gives 0, because poll takes a negative timeout as no limit; 2.9 ms left
// becomes 2. The upper bound of 1,000,000 ms keeps the cast to int in range.
int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1000 * 1000));
}

}  // namespace

Stream::Stream(int socket, std::string peer, std::string listener)
    : socket_(socket), peer_(std::move(peer)), listener_(std::move(listener)) {
  openStreams.fetch_add(1);
}

Stream::~Stream() {
  // SSL_set_fd does not hand the socket over to OpenSSL, so SSL_free leaves it open and the close
  // below is the only one.
  if (tls_ != nullptr) SSL_free(tls_);  // no close-notify: the client sends none either
  ::close(socket_);
  openStreams.fetch_sub(1);
}

int Stream::OpenCount() { return openStreams.load(); }

bool Stream::WaitFor(short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{socket_, events, 0};
    const int ready = ::poll(&entry, 1, MillisecondsUntil(deadline));
    // An error or hang-up on the socket also counts as ready: the caller's next read or write
    // reports it.
    if (ready > 0) return true;
    if (ready == 0) return false;
    // After a signal the poll restarts with the time that is left, so signals cannot stretch the
    // deadline.
    if (errno != EINTR) return false;
  }
}

bool Stream::AcceptTls(ssl_ctx_st* context, Clock::time_point deadline) {
  tls_ = SSL_new(context);
  if (tls_ == nullptr || SSL_set_fd(tls_, socket_) != 1) return false;
  // A record comes in with one read, not one for its header and one for the
  // rest; what is read beyond it stays in the TLS object (see Buffered).
  SSL_set_read_ahead(tls_, 1);
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, where an old entry would turn a mere
    // want-read into a failure.
    ERR_clear_error();
    const int done = SSL_accept(tls_);
    if (done == 1) return true;
    if (!AwaitTls(SSL_get_error(tls_, done), deadline)) return false;
  }
}

bool Stream::AwaitTls(int why, Clock::time_point deadline) {
  if (why == SSL_ERROR_WANT_READ) return WaitFor(POLLIN, deadline);
  if (why == SSL_ERROR_WANT_WRITE) return WaitFor(POLLOUT, deadline);
  return false;
}

// With 10 bytes of a 100-byte record read ahead, SSL_has_pending returns 1; `starved_` makes the
// answer false.
bool Stream::Buffered() const { return tls_ != nullptr && !starved_ && SSL_has_pending(tls_) == 1; }

std::string Stream::TlsDescription() const {
  if (tls_ == nullptr) return "tls=no";
  return std::string("tls=") + SSL_get_version(tls_) + " cipher=" + SSL_get_cipher_name(tls_);
}

Stream::Result Stream::ReadSome(uint8_t* into, size_t size, size_t& got,
                                Clock::time_point deadline) {
  got = 0;
  for (;;) {
    if (tls_ == nullptr) {
      const ssize_t n = ::recv(socket_, into, size, 0);
      if (n > 0) {
        got = static_cast<size_t>(n);
        return Result::kData;
      }
      if (n == 0) return Result::kEnd;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Result::kBroken;
      if (!WaitFor(POLLIN, deadline)) return Result::kTimeout;
      continue;
    }
    ERR_clear_error();
    size_t n = 0;
    const int done = SSL_read_ex(tls_, into, size, &n);
    starved_ = false;
    if (done == 1) {
      got = n;
      return Result::kData;
    }
    const int why = SSL_get_error(tls_, done);
    // What the TLS object still holds is part of a record: only the socket
    // can complete it.
    starved_ = why == SSL_ERROR_WANT_READ;
    if (why == SSL_ERROR_ZERO_RETURN) return Result::kEnd;
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
      if (!AwaitTls(why, deadline)) return Result::kTimeout;
    } else if (why == SSL_ERROR_SSL &&
               ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      return Result::kEnd;
    } else {
      return Result::kBroken;
    }
  }
}

// An end or timeout midway returns that result, with the bytes read so far left in `into` and
// their number not reported. Size 0 gives kData without a read.
Stream::Result Stream::ReadExactly(uint8_t* into, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    size_t got = 0;
    const Result result = ReadSome(into, size, got, deadline);
    if (result != Result::kData) return result;
    into += got;
    size -= got;
  }
  return Result::kData;
}

bool Stream::WriteAll(std::span<const uint8_t> bytes, Clock::time_point deadline) {
  const uint8_t* at = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    if (tls_ == nullptr) {
      const ssize_t n = ::send(socket_, at, left, MSG_NOSIGNAL);
      if (n > 0) {
        at += n;
        left -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!WaitFor(POLLOUT, deadline)) return false;
        continue;
      }
      return false;
    }
    ERR_clear_error();
    size_t n = 0;
    // OpenSSL requires a retry after a want result to offer the same data; `at` and `left` move
    // only on success, so it does.
    const int done = SSL_write_ex(tls_, at, left, &n);
    if (done == 1) {
      at += n;
      left -= n;
      continue;
    }
    if (!AwaitTls(SSL_get_error(tls_, done), deadline)) return false;
  }
  return true;
}

}  // namespace velk::server
