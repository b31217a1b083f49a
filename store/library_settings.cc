/*
 * Holds the process-wide settings and mutexes as function-local statics, which C++ constructs
 * once, on first use, even when threads race.
 */
#include "store/library_settings.h"

#include <system_error>

#include "base/error.h"

namespace velk::store {

LibrarySettings& Settings() {
  static LibrarySettings settings;
  return settings;
}

std::mutex& HandleTableMutex() {
  static std::mutex mutex;
  return mutex;
}

std::mutex& BlockClockMutex() {
  static std::mutex mutex;
  return mutex;
}

std::mutex& OpenListMutex() {
  static std::mutex mutex;
  return mutex;
}

LibraryLock::LibraryLock(std::mutex& mutex) {
  if (!Multithreaded()) return;
  try {
    mutex.lock();
  } catch (const std::system_error&) {
    RaiseError(kErrResourceLock);
  }
  // Recorded only after a successful lock, so the destructor unlocks exactly what was taken, even
  // if the multithreaded setting changes meanwhile.
  held_ = &mutex;
}

LibraryLock::~LibraryLock() {
  if (held_ != nullptr) held_->unlock();
}

}  // namespace velk::store
