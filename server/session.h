// Sessions: one per client service, identified by a server-issued 64-bit
// token, each with its own thread, its own local velk service (created and
// used on that thread only: a service belongs to its thread), its channels
// and a one-entry replay slot.
//
// A session outlives its connections. A reconnection that presents the
// token hands its stream to the session (the newest wins, older ones are
// closed); a request resent with the sequence number and bytes of the last
// one is answered from the replay slot and never run twice. A session with
// no frame for one lease (and no call running) is destroyed, which closes
// its handles and frees their locks. An orderly end of stream with no file
// open ends the session at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/auth.h"
#include "server/config.h"
#include "server/dispatch.h"
#include "server/stream.h"

namespace velk::server {

class Registry;

// What every session shares: the configuration, the authenticator and the
// server-wide handle budget. Outlives every session.
struct ServerContext {
  Config config;
  Authenticator auth;
  HandleBudget budget;
  std::string rootPrefix;  // put before every client path ("" when confined)
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> requests{0}, replays{0}, refusals{0};
};

class Session {
 public:
  Session(ServerContext& server, Registry& registry, uint64_t token, std::string address);
  ~Session();

  // Starts the session's thread with its first stream.
  void Start(std::unique_ptr<Stream> first);
  // Hands a new stream to the session; false when the session has ended
  // (the caller then refuses the token). Called under the registry's mutex.
  // `order` is the rank the registry gave the handshake when it decided it:
  // a stream whose handshake was decided before one already handed over is
  // dropped, so the connection whose answer the client saw last is the one
  // served, whichever handshake thread gets here first.
  bool Attach(std::unique_ptr<Stream> stream, uint64_t order);
  // Wakes the session's thread (shutdown, a new stream).
  void Wake();
  // Waits for the thread to end.
  void Join();

  uint64_t token() const { return token_; }
  const std::string& id() const { return id_; }
  const std::string& address() const { return address_; }
  const std::string& user() const { return user_; }
  bool ended() const { return ended_.load(); }
  // The thread has done all its work and may be joined.
  bool finished() const { return finished_.load(); }
  bool HasPending();
  // Called by the registry under its mutex: no stream is attached after it.
  void MarkEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_.store(true);
  }

 private:
  void Run();
  // Serves frames from `stream_` until it breaks, the lease ends or the
  // server stops. Returns false when the session must end.
  bool ServeConnection();
  // Takes the newest handed-over stream, if any.
  bool TakePending();
  // One complete frame; false when the connection must close.
  enum class Next { kGoOn, kDetach, kEnd };
  Next HandleFrame(std::span<const uint8_t> body, std::span<const uint8_t> whole);
  Next SetUp(const DecodedRequest& request);
  bool Send(std::span<const uint8_t> reply);

  ServerContext& server_;
  Registry& registry_;
  const uint64_t token_;
  const std::string id_;       // short hash of the token, for the log
  const std::string address_;  // the address of the first connection
  std::string user_;

  std::mutex mutex_;  // guards pending_ and ended_ transitions with Attach
  std::unique_ptr<Stream> pending_;
  uint64_t newestOrder_ = 0;  // the rank of the newest stream handed over
  int wake_ = -1;  // eventfd
  std::atomic<bool> ended_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;

  // The session thread's own state.
  std::unique_ptr<Stream> stream_;
  std::vector<uint8_t> input_;
  DecodedRequest request_;  // the frame being served; its fields point into input_
  Clock::time_point lastFrame_;
  bool authenticated_ = false;
  SessionPolicy policy_;
  SessionFiles files_;
  bool slotUsed_ = false;
  uint16_t lastSequence_ = 0;
  std::vector<uint8_t> lastRequest_;
  ReplyBuilder reply_;  // the last reply: the replay slot's bytes
};

// The token table: look-up and attach against expiry, all under one mutex.
class Registry {
 public:
  explicit Registry(ServerContext& server) : server_(server) {}

  enum class Answer { kRefused, kNew, kAttached };
  // The token handshake's decision for `token` from `address`; on kNew the
  // new session has been started with `stream`, on kAttached `stream` went
  // to the known session. `answer` is the 8-byte value to send, which the
  // caller writes before the handover takes effect (see Handshake).
  struct Decision {
    Answer answer = Answer::kRefused;
    uint64_t value = 0;
    std::shared_ptr<Session> session;
    uint64_t order = 0;  // kAttached: the handshake's rank among reattachments
  };
  Decision Decide(uint64_t token, const std::string& address);
  // Starts or attaches per `decision` once the answer has been sent.
  void Complete(const Decision& decision, std::unique_ptr<Stream> stream);
  // Forgets a session whose thread has ended, unless a stream arrived for
  // it meanwhile (then false: the session goes on).
  bool Retire(Session& session, bool force);
  // Joins the threads of sessions that have ended.
  void Reap();
  // Wakes every session (shutdown) and joins them all, waiting at most
  // `limit`; false when some did not end in time.
  bool StopAll(std::chrono::seconds limit);
  // Failed handshakes and set-ups per address: after five in a minute the
  // address is refused for a minute.
  void CountFailure(const std::string& address);
  // Counts a new session of `user` in; false at the per-user cap.
  bool AdmitUser(const std::string& user);

  size_t LiveCount();
  std::mutex& mutex() { return mutex_; }

 private:
  ServerContext& server_;
  std::mutex mutex_;
  std::unordered_map<uint64_t, std::shared_ptr<Session>> live_;
  std::unordered_map<uint64_t, Clock::time_point> retired_;  // tombstones
  uint64_t attachments_ = 0;  // ranks reattachments in the order decided
  std::vector<std::shared_ptr<Session>> ended_;
  struct Failures {
    int count = 0;
    Clock::time_point since, refusedUntil;
  };
  std::map<std::string, Failures> failures_;
  std::map<std::string, int> users_;

  void CountFailureLocked(const std::string& address);
  bool ThrottledLocked(const std::string& address);
};

// The first 8 hex digits of SHA-256 of the token: names a session in the
// log without showing the token.
std::string SessionId(uint64_t token);

}  // namespace velk::server
