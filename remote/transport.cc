#include "remote/transport.h"

#include <algorithm>
#include <cerrno>
#include <climits>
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
