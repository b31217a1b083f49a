// The byte transport of a remote service: one TCP connection to the file
// server, plain or protected by TLS. It moves exact byte counts and knows
// nothing of messages.
//
// Sockets are non-blocking; every stall (connect, TLS handshake, read,
// write) is waited for with poll, at most the connection's wait limit
// (30 seconds unless the caller chose otherwise) per stall. A transfer that
// keeps making progress may take longer in total.
//
// TLS always verifies the server: against the given CA file when there is
// one, otherwise against the system's default trust store, and in both cases
// the server's certificate must match the host name (or IP address) that was
// connected to. A server with a self-signed certificate is reached by passing
// that certificate as the CA file. There is no unverified mode.
//
// States of a Connection, and the calls that move between them:
//
//   closed --Connect--> connected --(failed transfer)--> broken
//     ^                    ^  |                             |
//     |                    |  +---------Reconnect ok--------+
//     |                    +---------Reconnect ok-----------+
//     |                                                     |
//     |                 reset <------Reconnect failed-------+
//     +---CloseConnection (from any state)
//
// "Broken" is not recorded: each user discovers it by its own failed
// transfer. "Reset" keeps the target (host, port, TLS mode, CA file) but has
// no socket: transfers fail at once and Reconnect may be tried again.
//
// Thread safety: a Connection is used by one thread at a time (the remote
// service serialises all use under its mutex). The one-time TLS library
// initialisation is safe when several threads connect at once.
//
// No function raises or prints; failures are reported by the results below.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

namespace velk::remote {

inline constexpr std::chrono::milliseconds kDefaultWaitLimit{30000};

// Bytes a plain connection has received ahead of what its reads asked for:
// a small read takes what the socket holds up to this size in one receive,
// so that a reply read as length, sequence number and body costs one
// receive, not three. Larger reads go straight into the caller's buffer.
struct ReadAhead {
  static constexpr size_t kSize = 2048;
  std::array<uint8_t, kSize> bytes;
  size_t start = 0, end = 0;  // the unread bytes are [start, end)

  size_t Held() const { return end - start; }
  void Clear() { start = end = 0; }
};

// The connection of one remote service. Owns its socket, its TLS connection
// object and its TLS context; the destructor closes whatever is still open.
// Movable, not copyable. Its fields are read by tests and the connection
// layer; only the functions below change them.
struct Connection {
  std::optional<std::string> caFilePath;  // copy of the CA file given to Connect
  std::string host;                       // the target, kept for Reconnect
  uint16_t port = 0;
  bool useTls = false;
  std::chrono::milliseconds waitLimit = kDefaultWaitLimit;
  int socket = -1;                   // -1 when closed or reset
  ssl_st* tls = nullptr;             // TLS connection object, TLS only
  ssl_ctx_st* tlsContext = nullptr;  // TLS only; kept while reset
  bool open = false;                 // from Connect until CloseConnection
  ReadAhead readAhead;               // plain only; emptied with the socket

  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};

// Opens a connection to `host`:`port`, with TLS when `useTls` (verified as
// described above), and stores `caFile` (copied; also for a plain
// connection, where it is not used). `waitLimit` bounds each stall. Tries the
// host's addresses in turn until one accepts; a stall ends the attempt.
// On success returns true and replaces `connection` (closing what it held).
// On failure (name resolution, refusal, a stall, a failed handshake or
// certificate check, a CA file that cannot be loaded) returns false and
// leaves `connection` untouched, with nothing of the attempt left allocated.
bool Connect(Connection& connection, const char* host, uint16_t port, bool useTls,
             const char* caFile, std::chrono::milliseconds waitLimit = kDefaultWaitLimit);

// Reads exactly `count` bytes into `buffer`, first from the bytes already
// received (read ahead), then from the socket; when nothing is held it waits
// for the socket before the first receive (the bytes of a reply are still on
// their way when a read starts). Returns true with `count`
// unchanged when all were read; true with `count` set to 0 when the peer
// ended the stream first (bytes already read in this call are dropped);
// false with `count` set to 0 on a stall longer than the wait limit, a socket
// or TLS failure, or a connection that is closed or reset. Callers treat
// false and a zero count alike: the connection is broken. A count of 0
// returns true with 0 without any I/O.
bool ReadAll(Connection& connection, void* buffer, size_t& count);

// Writes exactly `count` bytes, with the same results as ReadAll. A peer that
// has gone away gives false (never a SIGPIPE).
bool WriteAll(Connection& connection, const void* buffer, size_t& count);

// Replaces the connection by a new one to the same target with the same TLS
// mode, CA file and wait limit. On success the old socket is closed
// abortively (linger 0: the server sees a reset at once instead of a
// lingering half-close) and true is returned. On failure the connection is
// reset (its socket closed, its target kept) and false is returned; a
// later Reconnect may still succeed. A closed connection gives false.
bool Reconnect(Connection& connection);

// Closes the socket, frees the TLS objects and the CA file copy, and marks
// the connection closed. Nothing is sent. Safe on a closed connection.
void CloseConnection(Connection& connection);

// True from a successful Connect until CloseConnection, also while reset.
inline bool IsOpen(const Connection& connection) { return connection.open; }

}  // namespace velk::remote
