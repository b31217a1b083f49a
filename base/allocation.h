// The library's counted allocator. Every block carries a small header with
// its size, so that the running total of bytes the library holds is exact,
// and an allocation that fails is retried once after the calling service's
// kept text block has been given back.
//
// A leaf module like base/error.h: every layer may use it (the temporaries,
// the remote client's buffers, the TLS library's memory functions).
// Thread safety: all functions may be called from any thread at any time;
// the byte count is atomic.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk {

// Bytes of bookkeeping in front of every counted block. Blocks are aligned
// for any object type.
inline constexpr size_t kAllocationHeaderSize = 16;

// Returns `bytes` bytes (uninitialised; zeroFill for zeros). On failure frees
// the text block that the service of the running call keeps for reuse (if
// any) and tries once more; when that fails too, raises error 33. A request
// of 0 bytes still returns a distinct block.
void* AllocateCounted(size_t bytes, bool zeroFill = false);

// As AllocateCounted, but reports failure (after the same retry) by
// returning null instead of raising. For callers that may not raise, such as
// memory functions handed to another library.
void* TryAllocateCounted(size_t bytes, bool zeroFill = false) noexcept;

// Resizes a counted block, keeping its contents up to the smaller size.
// null `block` allocates. Same retry; returns null on failure and leaves
// `block` as it was.
void* TryReallocateCounted(void* block, size_t bytes) noexcept;

// Gives a counted block back; null is ignored.
void FreeCounted(void* block) noexcept;

// The usable size requested for a counted block.
size_t CountedSize(const void* block) noexcept;

// Running total of the bytes the library holds through this allocator,
// headers included.
int64_t AllocatedBytes() noexcept;

// Fault injection for tests: the next `count` attempts to obtain memory from
// the system fail as if it were exhausted (a retry is an attempt too).
void InjectAllocationFailures(int count) noexcept;

}  // namespace velk
