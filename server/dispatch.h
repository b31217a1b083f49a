// Serving one decoded request through the exported C API on a session's own
// local service. Every status the caller sees is the engine's own return
// code, except the few the server makes (request_decoder.h).
//
// Runs on the session's thread only (a service and its handles belong to the
// thread that created it).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "server/reply.h"
#include "server/request_decoder.h"

namespace velk::server {

// Handles open through the server, counted across all sessions against the
// engine's process-wide handle table.
struct HandleBudget {
  std::atomic<int> inUse{0};
  int limit = 242;  // set from the configuration at start-up

  bool Take() {
    int now = inUse.load();
    while (now < limit) {
      if (inUse.compare_exchange_weak(now, now + 1)) return true;
    }
    return false;
  }
  void Give() { inUse.fetch_sub(1); }
};

// What a session may do; fixed when its set-up succeeds.
struct SessionPolicy {
  std::string base;  // prepended to every normalised path ("" or "dir/")
  bool readOnly = false;
  bool allowLibOptions = false;
  bool durableExclusive = true;
  uint32_t maxHandles = 32;
};

// A session's files: its local service and its channels.
struct SessionFiles {
  int service = 0;
  std::map<uint32_t, int> channels;  // server channel -> local handle
  uint32_t nextChannel = 1;          // never reused within a session
  std::vector<uint8_t> scratch;      // the buffer calls' result buffer
};

// A path refused by the lexical rules, for the session's log line.
struct PathRefusal {
  const char* rule = nullptr;
};

// Serves `request` (a decoded request of a served operation other than the
// set-up and the keep-alive) and leaves the reply's status and result fields
// in `reply`, which the caller has begun.
void Serve(const DecodedRequest& request, SessionFiles& files, const SessionPolicy& policy,
           HandleBudget& budget, ReplyBuilder& reply, PathRefusal& refusal);

// Closes every handle of the session (the end of a session), giving their
// places back to the budget.
void CloseAll(SessionFiles& files, HandleBudget& budget);

}  // namespace velk::server
