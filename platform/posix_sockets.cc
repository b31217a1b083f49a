// TCP sockets and the pipe signal on POSIX.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <new>

#include "platform/platform.h"
#include "platform/posix_platform.h"

namespace velk::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Poll with a deadline: an interrupting signal does not shorten the wait.
bool PollUntil(int socket, short events, milliseconds limit) {
  const steady_clock::time_point deadline = steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    const int timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    pollfd entry{socket, events, 0};
    const int ready = ::poll(&entry, 1, timeout);
    if (ready == 1) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

enum class Attempt { kConnected, kRefused, kStalled };

Attempt ConnectSocket(int socket, const addrinfo& address, milliseconds limit) {
  if (::connect(socket, address.ai_addr, address.ai_addrlen) == 0) return Attempt::kConnected;
  if (errno != EINPROGRESS && errno != EINTR) return Attempt::kRefused;
  if (!PollUntil(socket, POLLOUT, limit)) return Attempt::kStalled;
  int failure = 0;
  socklen_t size = sizeof failure;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &failure, &size) != 0 || failure != 0) {
    return Attempt::kRefused;
  }
  return Attempt::kConnected;
}

// The saved state of a PipeSignalGuard: the thread's signal mask before it,
// and whether a SIGPIPE was already pending (it belongs to someone else).
struct PipeState {
  sigset_t pipeSet;
  sigset_t saved;
  bool wasPending;
};
static_assert(sizeof(PipeState) <= sizeof(PipeSignalGuard::State), "PipeSignalGuard::State is too small");
static_assert(alignof(PipeState) <= alignof(PipeSignalGuard::State));

}  // namespace

int PosixPlatform::ConnectTcp(const char* host, uint16_t port, int waitMilliseconds) {
  const milliseconds limit{std::max(waitMilliseconds, 0)};
  char portText[8];
  std::snprintf(portText, sizeof portText, "%u", static_cast<unsigned>(port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* addresses = nullptr;
  if (::getaddrinfo(host, portText, &hints, &addresses) != 0) return -EHOSTUNREACH;
  int connected = -EHOSTUNREACH;
  for (const addrinfo* address = addresses; address != nullptr; address = address->ai_next) {
    const int candidate = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                   address->ai_protocol);
    if (candidate < 0) continue;
    const Attempt attempt = ConnectSocket(candidate, *address, limit);
    if (attempt == Attempt::kConnected) {
      connected = candidate;
      break;
    }
    ::close(candidate);
    // A stall ends the search so that one connect waits at most once.
    if (attempt == Attempt::kStalled) {
      connected = -ETIMEDOUT;
      break;
    }
  }
  ::freeaddrinfo(addresses);
  if (connected >= 0) {
    // Requests follow unanswered keep-alive frames; without this a request
    // could wait for the acknowledgement of the frame before it.
    const int on = 1;
    ::setsockopt(connected, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return connected;
}

bool PosixPlatform::WaitSocket(int socket, SocketWait wait, int waitMilliseconds) {
  return PollUntil(socket, wait == SocketWait::kReadable ? POLLIN : POLLOUT,
                   milliseconds{std::max(waitMilliseconds, 0)});
}

int64_t PosixPlatform::Receive(int socket, void* buffer, size_t length) {
  const ssize_t result = ::recv(socket, buffer, length, 0);
  return result >= 0 ? result : -errno;
}

int64_t PosixPlatform::Send(int socket, const void* buffer, size_t length) {
  const ssize_t result = ::send(socket, buffer, length, MSG_NOSIGNAL);
  return result >= 0 ? result : -errno;
}

int PosixPlatform::SetAbortiveClose(int socket) {
  const linger abortive{1, 0};
  return ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) == 0 ? 0 : -errno;
}

int PosixPlatform::CloseSocket(int socket) {
  // As for files: the descriptor is gone even when close reports EINTR.
  if (::close(socket) == 0 || errno == EINTR) return 0;
  return -errno;
}

// SIGPIPE is blocked on this thread while a guard lives; at its end a
// SIGPIPE that became pending meanwhile is taken off without being
// delivered, unless one was pending before. The disposition of the signal,
// which belongs to the process, is never changed.
void PosixPlatform::BlockPipeSignal(PipeSignalGuard::State& saved) {
  auto* state = new (saved.bytes) PipeState;
  sigemptyset(&state->pipeSet);
  sigaddset(&state->pipeSet, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  state->wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &state->pipeSet, &state->saved);
}

void PosixPlatform::RestorePipeSignal(const PipeSignalGuard::State& saved) {
  const auto* state = std::launder(reinterpret_cast<const PipeState*>(saved.bytes));
  if (!state->wasPending) {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      const timespec noWait{0, 0};
      while (sigtimedwait(&state->pipeSet, nullptr, &noWait) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &state->saved, nullptr);
}

}  // namespace velk::platform
