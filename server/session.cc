/*
 * Runs each client session on its own thread and lets it outlive its connection. Registry::Decide
 * judges a connection by its token; Complete then starts a new session or parks the stream in
 * `pending_` of a running one and wakes it. Run alternates between serving a stream and waiting
 * for the next until the lease ends, and HandleFrame keeps the last request and reply to answer
 * resends. Where both mutexes are needed, the registry's is taken before the session's. Retire
 * moves a session from `live_` to `ended_`, where Reap finds it once its thread has finished.
 */
#include "server/session.h"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/operation_codes.h"
#include "base/coding.h"
#include "server/log.h"
#include "velk.h"

namespace velk::server {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Held to 0..1000: with 90 s left it gives 1000, for a deadline already past 0. The cap makes the
// waiting loops look at the stop flag and their deadlines about once a second even when nothing
// wakes them.
int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1000));
}

std::string Field(const char* key, const std::string& value) {
  return std::string(key) + "=" + Quoted(value);
}

}  // namespace

// Logs show four digest bytes instead of the token, because the token is what Decide accepts for
// joining a running session. Four bytes make eight hex digits; the ninth place holds the closing
// zero.
std::string SessionId(uint64_t token) {
  uint8_t bytes[8];
  PutU64(bytes, token);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes, sizeof bytes, digest);
  char text[9];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
  return text;
}

// ---- Session ---------------------------------------------------------------

Session::Session(ServerContext& server, Registry& registry, uint64_t token, std::string address)
    : server_(server), registry_(registry), token_(token), id_(SessionId(token)),
      address_(std::move(address)) {
  // The counter remembers a wake-up written before the thread polls, so none is lost;
  // non-blocking, so draining it cannot stall the thread.
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Session::~Session() {
  Join();
  if (wake_ >= 0) ::close(wake_);
}

void Session::Start(std::unique_ptr<Stream> first) {
  pending_ = std::move(first);
  thread_ = std::thread([this] { Run(); });
}

// False means the session has ended. True also covers a stream that was dropped as out of date:
// after order 5, order 4 changes nothing. The stream is only parked here; the session's own thread
// puts it in use, so `stream_` and `input_` need no lock.
bool Session::Attach(std::unique_ptr<Stream> stream, uint64_t order) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_.load()) return false;
  // Only the newest reconnection counts; an older one still waiting goes, and
  // so does one that arrives after a newer one was handed over.
  if (order < newestOrder_) return true;
  newestOrder_ = order;
  pending_ = std::move(stream);
  Wake();
  return true;
}

void Session::Wake() {
  const uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

void Session::Join() {
  // A thread cannot join itself, and one never started or already joined is not joinable; both
  // cases do nothing.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool Session::HasPending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_ != nullptr;
}

// Only the session's own thread calls this. The lock covers just the hand-over, so replacing the
// old stream and logging do not hold up Attach.
bool Session::TakePending() {
  std::unique_ptr<Stream> next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    next = std::move(pending_);
  }
  if (next == nullptr) return false;
  if (stream_ != nullptr) {
    Log(LogLevel::kInfo, "connection-replaced", Field("session", id_) + " " + Field("peer", stream_->peer()));
  }
  // A frame cut off on the old connection is never run: the client sends
  // all of it again.
  stream_ = std::move(next);
  input_.clear();
  Log(LogLevel::kInfo, "session-attached",
      Field("session", id_) + " " + Field("peer", stream_->peer()) + " " + stream_->TlsDescription());
  return true;
}

// The thread's whole life: serve while there is a stream, otherwise wait for a reconnection until
// the lease runs out. Without a local service the loop is skipped and only the clean-up runs.
void Session::Run() {
  lastFrame_ = Clock::now();
  const Config& config = server_.config;
  if (VelkCreateService(&files_.service, nullptr, 0, 0, nullptr, nullptr, nullptr) != 1) {
    Log(LogLevel::kError, "session-failed", Field("session", id_) + " reason=no-local-service");
    files_.service = 0;
  }
  while (files_.service != 0) {
    TakePending();
    if (stream_ != nullptr) {
      if (!ServeConnection()) break;
      continue;
    }
    if (server_.stopping.load()) break;
    // Before the set-up has succeeded the shorter-lived handshake rule applies, so a client that
    // never logs in does not get a session's lease.
    const auto lease = authenticated_ ? std::chrono::seconds(config.sessionLease)
                                      : std::chrono::seconds(config.handshakeTimeout);
    const Clock::time_point deadline = lastFrame_ + lease;
    if (Clock::now() >= deadline) {
      if (registry_.Retire(*this, false)) {
        Log(LogLevel::kInfo, "session-expired", Field("session", id_) + " " + Field("user", user_) +
                                                    " channels=" + std::to_string(files_.channels.size()));
        break;
      }
      // Retire declined because a new stream was parked meanwhile; the next round takes it.
      continue;
    }
    pollfd entry{wake_, POLLIN, 0};
    if (::poll(&entry, 1, MillisecondsUntil(deadline)) > 0) {
      // Sets the counter back to zero; left unread, it would make every later poll return at once.
      uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
    }
  }
  stream_.reset();
  // Retired before its files are closed, so that Decide cannot hand a reconnection to a session
  // being taken down.
  if (!ended_.load()) registry_.Retire(*this, true);
  Log(LogLevel::kInfo, "session-ended",
      Field("session", id_) + " " + Field("user", user_) + " channels=" + std::to_string(files_.channels.size()));
  CloseAll(files_, server_.budget);
  if (files_.service != 0) VelkDestroyService(files_.service);
  // Must stay last: once it is set, Reap may join this thread and let go of the session.
  finished_.store(true);
}

// Serves `stream_` until it is lost or the session is over. False ends the session; true means the
// stream has been dropped and Run should wait for another.
bool Session::ServeConnection() {
  const Config& config = server_.config;
  Clock::time_point frameStart{};
  uint8_t chunk[kReadChunk];
  for (;;) {
    if (server_.stopping.load()) return false;
    if (HasPending()) {
      TakePending();
      // TakePending emptied `input_`, so the old partial frame's start time goes with it.
      frameStart = {};
      continue;
    }
    const Clock::time_point now = Clock::now();
    const auto lease = authenticated_ ? std::chrono::seconds(config.sessionLease)
                                      : std::chrono::seconds(config.handshakeTimeout);
    const Clock::time_point leaseEnd = lastFrame_ + lease;
    // Whatever is left in `input_` between rounds is an unfinished frame. It is held to the frame
    // timeout, and the lease is checked only when nothing is half received.
    const bool partial = !input_.empty();
    const Clock::time_point frameEnd = frameStart + std::chrono::seconds(config.frameTimeout);
    if (partial && now >= frameEnd) {
      Log(LogLevel::kWarn, "protocol-violation",
          Field("peer", stream_->peer()) + " rule=frame-timeout " + Field("session", id_));
      stream_.reset();
      return true;
    }
    if (!partial && now >= leaseEnd) {
      if (!authenticated_) return false;
      if (registry_.Retire(*this, false)) {
        Log(LogLevel::kInfo, "session-expired", Field("session", id_) + " " + Field("user", user_));
        return false;
      }
      continue;
    }
    // Bytes the stream already holds would not make the socket readable, so waiting in poll could
    // leave them lying.
    if (!stream_->Buffered()) {
      pollfd entries[2] = {{stream_->socket(), POLLIN, 0}, {wake_, POLLIN, 0}};
      const int ready = ::poll(entries, 2, MillisecondsUntil(partial ? std::min(frameEnd, leaseEnd) : leaseEnd));
      if (ready <= 0) continue;
      if (entries[1].revents != 0) {
        uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
      }
      // Only the wake-up fired: go round to look at the stop flag and the parked stream.
      if (entries[0].revents == 0) continue;
    }
    size_t got = 0;
    const Stream::Result result = stream_->ReadSome(chunk, sizeof chunk, got, Clock::now());
    if (result == Stream::Result::kTimeout) continue;
    if (result != Stream::Result::kData) {
      const bool orderly = result == Stream::Result::kEnd;
      // Anything half received or any open channel makes the end count as a lost connection, and
      // the session waits for the client to return.
      if (orderly && input_.empty() && files_.channels.empty()) {
        // What a client's VelkDestroyService looks like: nothing to keep.
        registry_.Retire(*this, true);
        return false;
      }
      Log(LogLevel::kInfo, "session-detached",
          Field("session", id_) + " " + Field("peer", stream_->peer()) +
              (orderly ? " reason=end-of-stream" : " reason=broken"));
      stream_.reset();
      return true;
    }
    input_.insert(input_.end(), chunk, chunk + got);
    size_t at = 0;
    Next next = Next::kGoOn;
    // One read may bring several frames or part of one. With 10 bytes buffered and a first length
    // of 4, that frame takes 8 bytes and the other 2 stay for the next round.
    while (next == Next::kGoOn && input_.size() - at >= 4) {
      const uint32_t length = GetU32(input_.data() + at);
      if (length < kMinFrameLength || length > config.maxRequestBytes) {
        Log(LogLevel::kWarn, "protocol-violation",
            Field("peer", stream_->peer()) + " rule=frame-length length=" + std::to_string(length));
        next = Next::kDetach;
        break;
      }
      // The rest of the frame has not arrived; the loop condition makes sure the subtraction
      // cannot wrap.
      if (input_.size() - at - 4 < length) break;
      const std::span<const uint8_t> whole(input_.data() + at, length + 4);
      next = HandleFrame(whole.subspan(4), whole);
      at += length + 4;
    }
    if (next == Next::kEnd) return false;
    if (next == Next::kDetach) {
      stream_.reset();
      input_.clear();
      return true;
    }
    // Only now may the handled bytes go: the decoded fields point into `input_` while a frame is
    // served.
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(at));
    // The clock restarts only when a new partial frame begins. Further pieces of the same frame do
    // not move it, so a client sending byte by byte still meets the timeout.
    if (!input_.empty() && (at > 0 || !partial)) frameStart = Clock::now();
  }
}

bool Session::Send(std::span<const uint8_t> reply) {
  const auto deadline = Clock::now() + std::chrono::seconds(server_.config.writeTimeout);
  return stream_ != nullptr && stream_->WriteAll(reply, deadline);
}

// Decodes one frame, answers it and stores both in the one-reply slot. `body` is `whole` without
// its length field. Every complete frame renews the lease, keep-alives and resends included.
Session::Next Session::HandleFrame(std::span<const uint8_t> body, std::span<const uint8_t> whole) {
  lastFrame_ = Clock::now();
  DecodedRequest& request = request_;  // reused: its field list keeps its room
  const DecodeOutcome outcome = DecodeRequest(body, request);
  if (outcome == DecodeOutcome::kKeepAlive) return Next::kGoOn;
  if (outcome == DecodeOutcome::kBadSequence) {
    Log(LogLevel::kWarn, "protocol-violation", Field("peer", stream_->peer()) + " rule=sequence-zero");
    return Next::kDetach;
  }
  // The same sequence number alone is not enough: only a byte-for-byte equal frame is replayed.
  // One with other content is logged and run as a new request.
  const bool resend = slotUsed_ && request.sequence == lastSequence_;
  if (resend && whole.size() == lastRequest_.size() &&
      std::equal(whole.begin(), whole.end(), lastRequest_.begin())) {
    // The client lost the reply and sent the request again: answer it from
    // the slot, never run it a second time.
    server_.replays.fetch_add(1);
    Log(LogLevel::kDebug, "request", "op=" + std::to_string(request.operation) + " replayed=yes");
    return Send(reply_.bytes()) ? Next::kGoOn : Next::kDetach;
  }
  if (resend) {
    Log(LogLevel::kWarn, "sequence-reused", Field("session", id_) + " seq=" + std::to_string(request.sequence));
  }
  server_.requests.fetch_add(1);
  const auto started = Clock::now();
  reply_.Begin(request.sequence);
  Next next = Next::kGoOn;
  if (!authenticated_) {
    if (outcome == DecodeOutcome::kRequest && request.operation == framing::kOpClientSetup) {
      next = SetUp(request);
    } else {
      // Nothing but the set-up is served before the set-up succeeded.
      server_.refusals.fetch_add(1);
      reply_.Status(kStatusRefused);
      // The refusal is still sent below; the session ends after that.
      next = Next::kEnd;
    }
  } else if (outcome == DecodeOutcome::kMalformed) {
    reply_.Status(kStatusMalformed);
  } else if (outcome == DecodeOutcome::kUnknown) {
    reply_.Status(kStatusUnsupported);
  } else if (request.operation == framing::kOpClientSetup) {
    reply_.Status(kStatusMalformed);  // a second set-up
  } else {
    PathRefusal refusal;
    Serve(request, files_, policy_, server_.budget, reply_, refusal);
    if (refusal.rule != nullptr) {
      Log(LogLevel::kWarn, "path-refused", Field("session", id_) + " " + Field("user", user_) +
                                               " " + Field("rule", refusal.rule));
    }
  }
  const std::span<const uint8_t> reply = reply_.Finish();
  // The slot is filled before sending. If the send fails, the client can reconnect, repeat the
  // request and get this reply without a second run.
  slotUsed_ = true;
  lastSequence_ = request.sequence;
  lastRequest_.assign(whole.begin(), whole.end());
  if (LogEnabled(LogLevel::kDebug)) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
    std::string channel;
    if (!request.fields.empty() && request.fields[0].kind == FieldKind::kU32) {
      channel = " channel=" + std::to_string(request.fields[0].value);
    }
    Log(LogLevel::kDebug, "request",
        "op=" + std::to_string(request.operation) + channel + " status=" +
            std::to_string(reply_.status()) + " us=" + std::to_string(micros) + " replayed=no");
  }
  // A lost connection only detaches, unless the session was to end anyway.
  if (!Send(reply)) return next == Next::kEnd ? Next::kEnd : Next::kDetach;
  return next;
}

// Checks the credentials and, on success, fixes the session's user and policy. The caller passes
// only a fully decoded set-up request, so both text fields exist, though either may be null.
Session::Next Session::SetUp(const DecodedRequest& request) {
  const Config& config = server_.config;
  const char* reason = "refused";
  std::optional<Identity> identity =
      server_.auth.Check(request.fields[0].Text(), request.fields[1].Text(), &reason);
  // Asked only after the credentials passed, since a yes already takes up one of the user's
  // places.
  if (identity && !registry_.AdmitUser(identity->user)) {
    reason = "user-session-limit";
    identity.reset();
  }
  if (!identity) {
    server_.refusals.fetch_add(1);
    registry_.CountFailure(address_);
    Log(LogLevel::kWarn, "auth-refused",
        Field("peer", stream_->peer()) + " " + Field("user", request.fields[0].Text() ? request.fields[0].Text() : "") +
            " " + Field("reason", reason));
    reply_.Status(kStatusRefused);
    return Next::kEnd;
  }
  // From here on Retire gives the user's place back, as it does so for a session with a user name.
  user_ = identity->user;
  authenticated_ = true;
  policy_.base = server_.rootPrefix;
  // The subroot is joined on directly: prefix "/srv/" and subroot "team" give "/srv/team/".
  if (!identity->subroot.empty()) policy_.base += identity->subroot + "/";
  policy_.readOnly = identity->readOnly;
  policy_.allowLibOptions = config.allowLibOptions;
  policy_.durableExclusive = config.durableExclusive;
  policy_.maxHandles = static_cast<uint32_t>(config.maxHandlesPerSession);
  // A successful set-up reports the keep-alive interval in place of status 0.
  reply_.Status(config.keepaliveInterval);
  Log(LogLevel::kInfo, "session-created",
      Field("session", id_) + " " + Field("user", user_) + " " + Field("peer", stream_->peer()));
  return Next::kGoOn;
}

// ---- Registry --------------------------------------------------------------

Registry::Decision Registry::Decide(uint64_t token, const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Config& config = server_.config;
  Decision decision;
  if (server_.stopping.load() || ThrottledLocked(address)) return decision;
  if (token == 0) {
    if (live_.size() >= static_cast<size_t>(config.maxSessions)) return decision;
    const auto sameAddress = std::count_if(live_.begin(), live_.end(), [&](const auto& entry) {
      return entry.second->address() == address;
    });
    if (sameAddress >= config.maxSessionsPerAddress) return decision;
    uint64_t fresh = 0;
    // 0 asks for a new session and 1 is the answer to a reconnection, so neither can be a token.
    // Live and recently retired tokens are drawn again.
    while (fresh < 2 || live_.count(fresh) != 0 || retired_.count(fresh) != 0) {
      if (RAND_bytes(reinterpret_cast<unsigned char*>(&fresh), sizeof fresh) != 1) return decision;
    }
    decision.session = std::make_shared<Session>(server_, *this, fresh, address);
    // Entered at once, under the same lock as the limit checks, so that two connections cannot
    // both take the last place.
    live_[fresh] = decision.session;
    decision.answer = Answer::kNew;
    decision.value = fresh;
    return decision;
  }
  const auto found = live_.find(token);
  if (found == live_.end() || found->second->ended()) {
    CountFailureLocked(address);
    return decision;
  }
  decision.answer = Answer::kAttached;
  decision.value = 1;
  decision.session = found->second;
  // Numbered here, under the lock, because Complete may be reached in another order; Attach uses
  // the number to keep the newest.
  decision.order = ++attachments_;
  return decision;
}

void Registry::Complete(const Decision& decision, std::unique_ptr<Stream> stream) {
  if (decision.answer == Answer::kNew) {
    decision.session->Start(std::move(stream));
  } else if (decision.answer == Answer::kAttached) {
    // Holding the registry's lock keeps Retire out: either it sees the parked stream, or Attach
    // sees that the session has ended.
    std::lock_guard<std::mutex> lock(mutex_);
    decision.session->Attach(std::move(stream), decision.order);
  }
}

// Ends a session for new connections; true when it has ended, now or earlier. Without `force` a
// parked stream keeps it alive and the result is false. The caller must not hold either mutex.
bool Registry::Retire(Session& session, bool force) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (session.ended()) return true;
  if (!force && session.HasPending()) return false;
  session.MarkEnded();
  const auto found = live_.find(session.token());
  if (found != live_.end()) {
    // The entry keeps the session object alive while its thread is still cleaning up.
    ended_.push_back(found->second);
    live_.erase(found);
  }
  if (!session.user().empty()) {
    const auto user = users_.find(session.user());
    if (user != users_.end() && --user->second <= 0) users_.erase(user);
  }
  const Clock::time_point now = Clock::now();
  // Tokens stay listed for one lease so they are not given out again too soon; expired ones are
  // cleared whenever a session retires.
  for (auto it = retired_.begin(); it != retired_.end();) {
    it = it->second < now ? retired_.erase(it) : std::next(it);
  }
  retired_[session.token()] = now + std::chrono::seconds(server_.config.sessionLease);
  return true;
}

void Registry::Reap() {
  std::vector<std::shared_ptr<Session>> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = ended_.begin(); it != ended_.end();) {
      if ((*it)->finished()) {
        done.push_back(std::move(*it));
        it = ended_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock, so that a thread still winding down does not hold up the registry.
  for (auto& session : done) session->Join();
}

// Sets the stop flag, then wakes and reaps until no session is left. False when some remain at the
// limit; their threads are still running then.
bool Registry::StopAll(std::chrono::seconds limit) {
  server_.stopping.store(true);
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [token, session] : live_) session->Wake();
      for (auto& session : ended_) session->Wake();
    }
    Reap();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (live_.empty() && ended_.empty()) return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Registry::CountFailure(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  CountFailureLocked(address);
}

// Counts failures in a window that opens with the first one; the caller holds the registry's lock.
// Failures at 0, 10, 20, 30 and 40 s refuse the address until 100 s, and a further one inside the
// window moves that end on.
void Registry::CountFailureLocked(const std::string& address) {
  const Clock::time_point now = Clock::now();
  Failures& f = failures_[address];
  if (now - f.since > std::chrono::minutes(1)) {
    f.since = now;
    f.count = 0;
  }
  if (++f.count >= 5) {
    f.refusedUntil = now + std::chrono::minutes(1);
    Log(LogLevel::kWarn, "limit-reached", Field("peer", address) + " limit=failed-attempts");
  }
  if (failures_.size() > 10000) {
    for (auto it = failures_.begin(); it != failures_.end();) {
      // A refusal is set at most one minute into the window and lasts one more, so an entry older
      // than two minutes has none still running.
      it = now - it->second.since > std::chrono::minutes(2) ? failures_.erase(it) : std::next(it);
    }
  }
}

bool Registry::ThrottledLocked(const std::string& address) {
  const auto found = failures_.find(address);
  return found != failures_.end() && Clock::now() < found->second.refusedUntil;
}

// Checks and counts in one step under the lock, so sessions logging in together cannot pass the
// limit. Each yes is matched by the decrement in Retire.
bool Registry::AdmitUser(const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  int& count = users_[user];
  if (count >= server_.config.maxSessionsPerUser) return false;
  ++count;
  return true;
}

size_t Registry::LiveCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_.size();
}

}  // namespace velk::server
