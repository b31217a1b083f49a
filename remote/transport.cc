#include "remote/transport.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/platform.h"
#include "remote/tls.h"

namespace velk::remote {
namespace {

using std::chrono::milliseconds;

// ---- Waiting -----------------------------------------------------------------

int WaitMilliseconds(milliseconds limit) {
  return static_cast<int>(std::clamp<int64_t>(limit.count(), 0, INT_MAX));
}

// ---- Transfers -------------------------------------------------------------------

using Step = TransferStep;

// Waits until `socket` is ready for the transfer that stalled at `step`.
bool WaitReady(int socket, Step step, milliseconds limit) {
  return platform::WaitSocket(socket,
                              step == Step::kWaitRead ? platform::SocketWait::kReadable
                                                      : platform::SocketWait::kWritable,
                              WaitMilliseconds(limit));
}

// Moves up to `size` unread bytes from the read-ahead into `at`.
size_t TakeReadAhead(ReadAhead& ahead, uint8_t* at, size_t size) {
  const size_t taken = std::min(size, ahead.Held());
  std::memcpy(at, ahead.bytes.data() + ahead.start, taken);
  ahead.start += taken;
  if (ahead.start == ahead.end) ahead.Clear();
  return taken;
}

// Called with the read-ahead empty. A read smaller than the read-ahead
// receives into it (taking what else has arrived), a larger one receives
// straight into `at`.
Step PlainStep(Connection& connection, Direction direction, uint8_t* at, size_t size,
               size_t& moved) {
  ReadAhead& ahead = connection.readAhead;
  const bool intoAhead = direction == Direction::kRead && size < ReadAhead::kSize;
  const int64_t result =
      direction == Direction::kWrite ? platform::Send(connection.socket, at, size)
      : intoAhead ? platform::Receive(connection.socket, ahead.bytes.data(), ReadAhead::kSize)
                  : platform::Receive(connection.socket, at, size);
  if (result > 0) {
    if (intoAhead) {
      ahead.end = static_cast<size_t>(result);
      moved = TakeReadAhead(ahead, at, size);
    } else {
      moved = static_cast<size_t>(result);
    }
    return Step::kProgress;
  }
  if (result == 0) return Step::kEnd;
  if (result == -EINTR) return Step::kProgress;  // nothing moved; try again
  if (result == -EAGAIN || result == -EWOULDBLOCK) {
    return direction == Direction::kRead ? Step::kWaitRead : Step::kWaitWrite;
  }
  return Step::kFailed;
}

bool Transfer(Connection& connection, Direction direction, uint8_t* buffer, size_t& count) {
  const size_t wanted = count;
  count = 0;
  if (wanted == 0) return true;
  if (connection.socket < 0) return false;
  const bool tls = connection.tls != nullptr;
  size_t done = 0;
  bool waitFirst = false;
  if (direction == Direction::kRead) {
    if (!tls) done = TakeReadAhead(connection.readAhead, buffer, wanted);
    // Nothing received yet: wait for the socket rather than learn from a
    // receive that would block that there is nothing.
    waitFirst = done == 0 && !(tls && TlsHasPending(connection.tls));
  }
  while (done < wanted) {
    if (waitFirst) {
      waitFirst = false;
      if (!WaitReady(connection.socket, Step::kWaitRead, connection.waitLimit)) return false;
    }
    size_t moved = 0;
    const Step step = tls ? TlsStep(connection.tls, direction, buffer + done, wanted - done, moved)
                          : PlainStep(connection, direction, buffer + done, wanted - done, moved);
    switch (step) {
      case Step::kProgress: done += moved; break;
      case Step::kEnd: return true;  // count stays 0
      case Step::kWaitRead:
      case Step::kWaitWrite:
        if (!WaitReady(connection.socket, step, connection.waitLimit)) {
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
    FreeTls(connection.tls);
    connection.tls = nullptr;
  }
  if (connection.socket >= 0) {
    platform::CloseSocket(connection.socket);
    connection.socket = -1;
  }
  connection.readAhead.Clear();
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
    readAhead = other.readAhead;
    other.readAhead.Clear();
    other.caFilePath.reset();
  }
  return *this;
}

bool Connect(Connection& connection, const char* host, uint16_t port, bool useTls,
             const char* caFile, milliseconds waitLimit) {
  if (host == nullptr) return false;
  // A plain connection never touches the TLS library.
  if (useTls && !InitialiseTls()) return false;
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
    fresh.tls = StartTls(fresh.tlsContext, fresh.socket, fresh.host, waitLimit);
    if (fresh.tls == nullptr) return false;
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
    FreeTlsContext(connection.tlsContext);
    connection.tlsContext = nullptr;
  }
  connection.caFilePath.reset();
  connection.open = false;
}

}  // namespace velk::remote
