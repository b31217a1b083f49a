// One accepted client connection: a non-blocking TCP socket, with a TLS
// connection on top for a TLS listener. Every wait is bounded by a deadline
// given by the caller; nothing here blocks without one.
//
// A Stream is used by one thread at a time: the handshake stage until it
// hands the stream to a session, then the session's thread alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

namespace velk::server {

using Clock = std::chrono::steady_clock;

class Stream {
 public:
  // Takes ownership of `socket` (already non-blocking).
  Stream(int socket, std::string peer, std::string listener);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The server side of the TLS handshake, within `deadline`. False when it
  // fails or times out.
  bool AcceptTls(ssl_ctx_st* context, Clock::time_point deadline);

  enum class Result { kData, kEnd, kBroken, kTimeout };
  // Reads what is there, at most `size` bytes, waiting until `deadline` for
  // the first byte. kEnd: an orderly end of stream (also a TLS end without
  // close-notify).
  Result ReadSome(uint8_t* into, size_t size, size_t& got, Clock::time_point deadline);
  // Reads exactly `size` bytes within `deadline`.
  Result ReadExactly(uint8_t* into, size_t size, Clock::time_point deadline);
  // Writes every byte (one send or one TLS record where possible) within
  // `deadline`. False when the peer has gone or the deadline passed.
  bool WriteAll(std::span<const uint8_t> bytes, Clock::time_point deadline);
  // True when TLS holds received bytes (decrypted, or whole records read
  // ahead) that a poll on the socket would not show. False after a read
  // that found only part of a record, until the next read: a caller that
  // polls whenever this is false never spins on an unfinished record.
  bool Buffered() const;

  int socket() const { return socket_; }
  const std::string& peer() const { return peer_; }
  const std::string& listener() const { return listener_; }
  std::string TlsDescription() const;

  // Connections open now, all streams of the process together.
  static int OpenCount();

 private:
  bool WaitFor(short events, Clock::time_point deadline);
  // After a TLS call that could not finish (`why` from SSL_get_error): waits
  // for what it needs. False for any other failure, or when the wait runs out.
  bool AwaitTls(int why, Clock::time_point deadline);

  int socket_;
  ssl_st* tls_ = nullptr;
  bool starved_ = false;  // the last TLS read wanted more from the socket
  std::string peer_;
  std::string listener_;
};

}  // namespace velk::server
