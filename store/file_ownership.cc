#include "store/file_ownership.h"

#include <system_error>

#include "core/error.h"

namespace velk::store {
namespace {

constexpr int kOwned = -1;

}  // namespace

// Every operation holds mutex_ only for its own short work on the queue; a
// waiter sleeps on its own signal with mutex_ released, and re-checks its
// place under mutex_ after every wake-up. HandOn signals the new head while
// it holds mutex_, so the signal cannot fall between the waiter's check and
// its sleep.

int FileOwnership::Take(WakeSignal& waiter) {
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
    return kErrFileMutexLock;
  }
  queue_.push_back(&waiter);
  while (queue_.front() != &waiter) waiter.condition.wait(lock);
  return kOwned;
}

int FileOwnership::TryTake(WakeSignal& waiter) {
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
    return kErrFileMutexLock;
  }
  if (!queue_.empty()) return kErrBusy;
  queue_.push_back(&waiter);
  return kOwned;
}

int FileOwnership::HandOn(WakeSignal& owner) {
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
    return kErrFileMutexLock;
  }
  if (queue_.empty() || queue_.front() != &owner) return kErrInternalFormat;
  queue_.pop_front();
  if (!queue_.empty()) queue_.front()->condition.notify_one();
  return kOwned;
}

bool FileOwnership::IsOwnedBy(const WakeSignal& waiter) {
  std::lock_guard<std::mutex> lock(mutex_);
  return !queue_.empty() && queue_.front() == &waiter;
}

size_t FileOwnership::QueueLength() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

}  // namespace velk::store
