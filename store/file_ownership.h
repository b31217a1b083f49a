// Per-file ownership among threads (multithreaded mode).
//
// Every open file carries one FileOwnership. A call must own the file it
// works on. Owners queue first in, first out: the head of the queue is the
// owner, and handing the file on wakes exactly the next waiter through its
// service's WakeSignal. Each service waits on its own signal, so a hand-on
// never wakes the wrong thread and a wake-up that arrives before the waiter
// sleeps is not lost (the waiter re-checks its place under the file mutex).
//
// Failures are raised: 191 when the file mutex cannot be taken, 49 when a
// hand-on does not come from the owner. Queueing may also throw
// std::bad_alloc, which the call's frame reports as error 33.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

namespace velk::store {

// One per service: the condition its calls wait on for a file.
struct WakeSignal {
  std::condition_variable condition;
};

class FileOwnership {
 public:
  // Queues `waiter` and blocks until it is the head. Raises 191.
  void Take(WakeSignal& waiter);
  // Owns the file only if nobody owns or waits for it: true when owned,
  // false when busy (the waiter is not queued). Raises 191.
  bool TryTake(WakeSignal& waiter);
  // Gives up ownership; the next waiter becomes owner and is woken. Raises
  // 49 when `owner` is not the head, 191.
  void HandOn(WakeSignal& owner);
  // True when `waiter` is the head (for assertions in tests).
  bool IsOwnedBy(const WakeSignal& waiter);
  // Owner and waiters together (for tests that line waiters up).
  size_t QueueLength();

 private:
  std::mutex mutex_;
  std::deque<WakeSignal*> queue_;
};

}  // namespace velk::store
