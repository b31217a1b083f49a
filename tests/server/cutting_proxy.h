// A TCP proxy on loopback between a client and a velk-server that can cut a
// connection at one chosen point of one exchange: in the middle of the
// request (the server never gets all of it), after the whole request but
// before any of its reply, or after half of the reply. A cut resets both
// sides (linger 0), as a broken network path looks to each end. The proxy
// parses plain TCP only: the 8 token bytes each way, then frames.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "base/coding.h"

namespace velk::testing {

enum class Cut { kNone, kMidRequest, kBeforeReply, kMidReply };

inline void PrintTo(Cut cut, std::ostream* out) {
  static const char* const kNames[] = {"None", "MidRequest", "BeforeReply", "MidReply"};
  *out << kNames[static_cast<int>(cut)];
}

class CuttingProxy {
 public:
  explicit CuttingProxy(int serverPort) : serverPort_(serverPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~CuttingProxy() {
    stop_ = true;
    thread_.join();
    for (Pair& pair : pairs_) pair.Close();
    ::close(listener_);
  }
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  int port() const { return port_; }
  // The next request frame (keep-alives aside) that passes is cut as `cut`
  // says; one cut per call of Arm.
  void Arm(Cut cut) {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = cut;
  }
  int cuts() const { return cuts_.load(); }
  int connections() const { return connections_.load(); }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  // One direction of a connection: bytes not yet forwarded, cut into the
  // token (8 bytes) and then whole frames.
  struct Direction {
    std::vector<uint8_t> pending;
    bool tokenDone = false;
    // The next whole unit in `pending`, or 0 when it is not all in.
    size_t NextUnit() const {
      if (!tokenDone) return pending.size() >= 8 ? 8 : 0;
      if (pending.size() < 4) return 0;
      const size_t length = 4 + size_t(GetU32(pending.data()));
      return pending.size() >= length ? length : 0;
    }
  };
  struct Pair {
    int client = -1, server = -1;
    Direction up, down;       // client to server, server to client
    Cut replyCut = Cut::kNone;  // applied to the next reply frame
    bool open() const { return client >= 0; }
    // With `reset`, both ends see a reset; without, an orderly end.
    void Close(bool reset = true) {
      for (int* fd : {&client, &server}) {
        if (*fd < 0) continue;
        linger zero{1, 0};
        if (reset) ::setsockopt(*fd, SOL_SOCKET, SO_LINGER, &zero, sizeof zero);
        ::close(*fd);
        *fd = -1;
      }
    }
  };

  static bool SendAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
      pollfd entry{fd, POLLOUT, 0};
      if (::poll(&entry, 1, 5000) <= 0) return false;
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= size_t(n);
    }
    return true;
  }

  void Accept() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(serverPort_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(server);
      ::close(client);
      return;
    }
    const int one = 1;
    for (int fd : {client, server}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Pair pair;
    pair.client = client;
    pair.server = server;
    pairs_.push_back(std::move(pair));
    connections_.fetch_add(1);
  }

  // Forwards the whole units of one direction, cutting where armed. False
  // when the pair is to be closed.
  bool Forward(Pair& pair, bool upward) {
    Direction& from = upward ? pair.up : pair.down;
    const int to = upward ? pair.server : pair.client;
    for (size_t unit = from.NextUnit(); unit != 0; unit = from.NextUnit()) {
      const bool frame = from.tokenDone;
      from.tokenDone = true;
      size_t forward = unit;
      bool cut = false;
      if (frame && upward && GetU16(from.pending.data() + 6) != 24) {
        Cut armed;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          armed = armed_;
          armed_ = Cut::kNone;
        }
        if (armed == Cut::kMidRequest) {
          forward = unit / 2;
          cut = true;
        } else {
          pair.replyCut = armed;
        }
      } else if (frame && !upward && pair.replyCut != Cut::kNone) {
        forward = pair.replyCut == Cut::kMidReply ? unit / 2 : 0;
        cut = true;
      }
      if (forward > 0 && !SendAll(to, from.pending.data(), forward)) return false;
      from.pending.erase(from.pending.begin(), from.pending.begin() + long(unit));
      if (cut) {
        // Let the forwarded part arrive before the reset discards it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cuts_.fetch_add(1);
        return false;
      }
    }
    return true;
  }

  void Run() {
    while (!stop_) {
      pairs_.erase(std::remove_if(pairs_.begin(), pairs_.end(), [](const Pair& p) { return !p.open(); }),
                   pairs_.end());
      std::vector<pollfd> entries{{listener_, POLLIN, 0}};
      for (const Pair& pair : pairs_) {
        entries.push_back({pair.client, POLLIN, 0});
        entries.push_back({pair.server, POLLIN, 0});
      }
      if (::poll(entries.data(), entries.size(), 50) <= 0) continue;
      if (entries[0].revents & POLLIN) Accept();
      for (size_t i = 0; i + 1 < entries.size(); ++i) {
        if (entries[i + 1].revents == 0) continue;
        Pair& pair = pairs_[i / 2];
        if (!pair.open()) continue;
        const bool upward = i % 2 == 0;
        uint8_t buffer[65536];
        const ssize_t n = ::recv(upward ? pair.client : pair.server, buffer, sizeof buffer, 0);
        Direction& from = upward ? pair.up : pair.down;
        if (n > 0) from.pending.insert(from.pending.end(), buffer, buffer + n);
        if (n == 0) {
          pair.Close(false);  // an orderly end is passed on as one
        } else if (n < 0 || !Forward(pair, upward)) {
          pair.Close();
        }
      }
    }
  }

  int serverPort_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Cut armed_ = Cut::kNone;
  std::atomic<int> cuts_{0}, connections_{0};
  std::vector<Pair> pairs_;  // the proxy thread's alone
};

}  // namespace velk::testing
