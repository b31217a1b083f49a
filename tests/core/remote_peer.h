// A scripted file server on loopback for tests of the exported calls on a
// remote service. Every connection gets the token handshake; the first one
// also the set-up reply. Then each request is recorded and answered by the
// next scripted step: a reply body, or closing the connection unanswered.
// A request with no step left is answered with status 0, so that a test
// never hangs on an unscripted close request; tests check the recorded
// requests, so an unexpected request is still seen.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "remote/loopback_server.h"
#include "remote/scripted_peer.h"
#include "velk.h"

namespace velk::testing {

// A text field as the client sends it: length with the zero, bytes, zero.
inline std::string TextField(const std::string& text) {
  return Be32(static_cast<uint32_t>(text.size() + 1)) + text + std::string(1, '\0');
}
inline std::string DataField(const std::string& bytes) {
  return Be32(static_cast<uint32_t>(bytes.size())) + bytes;
}
// A reply body: status 0 and a data result.
inline std::string DataReply(const std::string& bytes) { return Status(0) + DataField(bytes); }

// The whole request frame the client sends for `operation` with `fields`.
inline std::string RequestFrame(uint16_t sequence, uint16_t operation, const std::string& fields) {
  return Be32(static_cast<uint32_t>(4 + fields.size())) + Be16(sequence) + Be16(operation) + fields;
}

class ScriptedServer {
 public:
  struct Options {
    int32_t keepAliveInterval = 0;  // the set-up reply status
    // The handshake answer of connection i: tokenAnswers[min(i, size - 1)].
    std::vector<uint64_t> tokenAnswers = {1};
    int connections = 1;
    std::vector<SSL_CTX*> tlsContexts;  // empty: plain TCP
  };

  ScriptedServer() : ScriptedServer(Options{}) {}
  explicit ScriptedServer(Options options) : options_(std::move(options)) {
    server_ = std::make_unique<LoopbackServer>(
        options_.connections, [this](int index, PeerStream& stream) { Serve(index, stream); },
        options_.tlsContexts);
  }

  uint16_t port() const { return server_->port(); }

  // The next request is answered with `body`.
  void Answer(const std::string& body) { Push(Step{false, body}); }
  // The next request is read and the connection closed without an answer.
  void CloseAfterRequest() { Push(Step{true, {}}); }

  // Every request after the set-up request, in order (keep-alive frames not
  // included).
  std::vector<Frame> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  size_t RequestCount() { return Requests().size(); }
  Frame LastRequest() {
    std::vector<Frame> all = Requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? Frame{} : all.back();
  }
  std::optional<Frame> SetupRequest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return setup_;
  }
  std::vector<uint64_t> Tokens() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tokens_;
  }
  int KeepAlives() const { return keepAlives_.load(); }
  int Accepted() const { return server_->accepted(); }
  // Connections whose client has gone (end of stream seen).
  int Ended() const { return ended_.load(); }

  // Stops the server: waits for every connection handler to return.
  void Stop() { server_.reset(); }

 private:
  struct Step {
    bool close;
    std::string body;
  };

  void Push(Step step) {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.push_back(std::move(step));
  }

  std::optional<Step> Pop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (steps_.empty()) return std::nullopt;
    Step step = steps_.front();
    steps_.pop_front();
    return step;
  }

  void Serve(int index, PeerStream& stream) {
    const std::vector<uint64_t>& answers = options_.tokenAnswers;
    const uint64_t answer = answers[std::min<size_t>(static_cast<size_t>(index), answers.size() - 1)];
    // The token is recorded before the answer goes out, so a client that has
    // seen the answer finds its token recorded.
    const std::string token = stream.Read(8);
    if (token.size() != 8) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tokens_.push_back(LoadBe(token));
    }
    if (!stream.Write(Be64(answer)) || answer == 0) return;
    if (index == 0) {
      std::optional<Frame> setup = NextRequest(stream, &keepAlives_);
      if (!setup) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        setup_ = setup;
      }
      if (!SendReply(stream, setup->sequence, Status(options_.keepAliveInterval))) return;
    }
    for (;;) {
      std::optional<Frame> request = NextRequest(stream, &keepAlives_);
      if (!request) break;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(*request);
      }
      const std::optional<Step> step = Pop();
      if (step && step->close) return;
      if (!SendReply(stream, request->sequence, step ? step->body : Status(0))) break;
    }
    ++ended_;
  }

  Options options_;
  std::mutex mutex_;
  std::deque<Step> steps_;
  std::vector<Frame> requests_;
  std::optional<Frame> setup_;
  std::vector<uint64_t> tokens_;
  std::atomic<int> keepAlives_{0};
  std::atomic<int> ended_{0};
  std::unique_ptr<LoopbackServer> server_;  // last: its handlers use the members above
};

// A remote service on `server` (plain TCP), or 0 when the set-up failed.
inline int CreateRemoteService(const ScriptedServer& server, const char* text1 = "user",
                               const char* text2 = "secret") {
  int service = 0;
  EXPECT_EQ(VelkCreateService(&service, "127.0.0.1", server.port(), 0, nullptr, text1, text2), 1);
  return service;
}

}  // namespace velk::testing
