// The lock options of the running call, as the record-lock rules read them.
#pragma once

#include <cstdint>

namespace velk::store {

struct CallOptions {
  // The caller's read mode: bit 0 reads without testing or taking a record
  // lock; bit 1 releases the handle's previous record lock first (and, for
  // ReadLocked, locks the range read).
  uint32_t lockOptions = 0;
};

inline constexpr uint32_t kReadWithoutLock = 0x01;
inline constexpr uint32_t kReleasePreviousLock = 0x02;

}  // namespace velk::store
