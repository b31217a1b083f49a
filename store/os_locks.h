// Byte-range locks at the operating-system level, in the lock area above any
// data offset. Every lock is exclusive and belongs to the descriptor's open
// file description (platform layer), so closing another descriptor of the
// same file never drops it, and two descriptors of one process conflict as
// two processes do. Library option 6 turns every call here into a no-op.
//
// Offsets: an offset of 0xFFFFFFFF (-1) means offset 0; a negative length
// locks -length bytes at the offset as given; otherwise the offset is
// lockBase OR offset. The 64-bit forms put lockBase into the high word (both
// words -1: offset 0).
//
// Errors: 0 when another descriptor holds an overlapping lock (the forms that
// fail at once), 15 for any other failure of the lock call.
#pragma once

#include <cstdint>

namespace velk::store {

// Regions of the header locks, before lockBase is applied.
inline constexpr uint32_t kKeyedHeaderLockOffset = 0x100;
inline constexpr int32_t kKeyedHeaderLockLength = 1;
inline constexpr uint32_t kIndexedHeaderLockOffset = 10;
inline constexpr int32_t kIndexedHeaderLockLength = 246;
inline constexpr uint32_t kOffsetMinusOne = 0xFFFFFFFF;

void LockRange(int descriptor, uint32_t offset, int32_t length, bool wait);
void UnlockRange(int descriptor, uint32_t offset, int32_t length);
// Always fail at once.
void LockRange64(int descriptor, uint32_t high, uint32_t low, int32_t length);
void UnlockRange64(int descriptor, uint32_t high, uint32_t low, int32_t length);

// The 64-bit lock offset and length that LockRange forms (for tests).
uint64_t LockOffsetOf(uint32_t offset, int32_t length);

}  // namespace velk::store
