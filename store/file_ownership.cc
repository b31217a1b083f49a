#include "store/file_ownership.h"

#include <system_error>

#include "base/error.h"

namespace velk::store {
namespace {

std::unique_lock<std::mutex> LockQueue(std::mutex& mutex) {
  try {
    return std::unique_lock<std::mutex>(mutex);
  } catch (const std::system_error&) {
    RaiseError(kErrFileMutexLock);
  }
}

}  // namespace

// Every operation holds mutex_ only for its own short work on the queue; a
// waiter sleeps on its own signal with mutex_ released, and re-checks its
// place under mutex_ after every wake-up. HandOn signals the new head while
// it holds mutex_, so the signal cannot fall between the waiter's check and
// its sleep.

void FileOwnership::Take(WakeSignal& waiter) {
  std::unique_lock<std::mutex> lock = LockQueue(mutex_);
  queue_.push_back(&waiter);
  while (queue_.front() != &waiter) waiter.condition.wait(lock);
}

bool FileOwnership::TryTake(WakeSignal& waiter) {
  std::unique_lock<std::mutex> lock = LockQueue(mutex_);
  if (!queue_.empty()) return false;
  queue_.push_back(&waiter);
  return true;
}

void FileOwnership::HandOn(WakeSignal& owner) {
  std::unique_lock<std::mutex> lock = LockQueue(mutex_);
  if (queue_.empty() || queue_.front() != &owner) RaiseError(kErrInternalFormat);
  queue_.pop_front();
  if (!queue_.empty()) queue_.front()->condition.notify_one();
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
