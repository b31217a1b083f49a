/*
 * Maps the store's 32-bit lock offsets and signed lengths to 64-bit ranges and hands them to the
 * platform layer. Locking and unlocking use the same mapping, so an unlock with the arguments of
 * the lock, under an unchanged lockBase, names the same bytes. Platform outcomes become library
 * errors in Take and Release, which are also where the no-sharing option is tested.
 */
#include "store/os_locks.h"

#include "base/error.h"
#include "platform/platform.h"
#include "store/library_settings.h"

namespace velk::store {
namespace {

uint64_t LengthOf(int32_t length) {
  // Widened before the negation, so even -2147483648 gives 2147483648 without overflow.
  return length < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(length)) : static_cast<uint64_t>(length);
}

uint64_t Offset64Of(uint32_t high, uint32_t low) {
  if (high == 0xFFFFFFFF && low == 0xFFFFFFFF) return 0;
  // With the default lockBase, words 0 and 0x1000 give 0x8000000000001000.
  return (uint64_t{high | LockBase()} << 32) | low;
}

void Take(int descriptor, uint64_t offset, uint64_t length, platform::LockWait wait) {
  if (LibrarySwitchOn(kOptionNoSharing)) return;
  switch (platform::LockRange(descriptor, offset, length, wait)) {
    case platform::LockOutcome::kLocked: return;
    case platform::LockOutcome::kBusy: RaiseError(kErrBusy);
    case platform::LockOutcome::kFailed: break;
  }
  RaiseError(kErrOsCommand);
}

void Release(int descriptor, uint64_t offset, uint64_t length) {
  if (LibrarySwitchOn(kOptionNoSharing)) return;
  // POSIX unlocking of bytes that are not locked succeeds, so "range not
  // locked" cannot be told apart here; any failure is the lock call's.
  if (platform::UnlockRange(descriptor, offset, length) != platform::LockOutcome::kLocked) {
    RaiseError(kErrOsCommand);
  }
}

}  // namespace

uint64_t LockOffsetOf(uint32_t offset, int32_t length) {
  // Tested before the sign of the length, so offset -1 means 0 for negative lengths too.
  if (offset == kOffsetMinusOne) return 0;
  if (length < 0) return offset;
  // With the default lockBase, offset 0x1000 becomes 0x80001000.
  return uint64_t{LockBase() | offset};
}

void LockRange(int descriptor, uint32_t offset, int32_t length, bool wait) {
  Take(descriptor, LockOffsetOf(offset, length), LengthOf(length),
       wait ? platform::LockWait::kWait : platform::LockWait::kFailAtOnce);
}

void UnlockRange(int descriptor, uint32_t offset, int32_t length) {
  Release(descriptor, LockOffsetOf(offset, length), LengthOf(length));
}

void LockRange64(int descriptor, uint32_t high, uint32_t low, int32_t length) {
  Take(descriptor, Offset64Of(high, low), LengthOf(length), platform::LockWait::kFailAtOnce);
}

void UnlockRange64(int descriptor, uint32_t high, uint32_t low, int32_t length) {
  Release(descriptor, Offset64Of(high, low), LengthOf(length));
}

}  // namespace velk::store
