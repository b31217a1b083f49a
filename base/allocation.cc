/*
 * Puts a size header in front of each system block and hands out the address just past it, so
 * resizing and freeing step back 16 bytes to find both the size and the pointer that malloc
 * returned. Allocating and resizing go through ObtainWithRetry and then Finish, which writes the
 * header and adds to the shared atomic total; freeing subtracts the same amount. A pointer from
 * elsewhere must not be passed in, since the bytes before it would be read as a header.
 */
#include "base/allocation.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/temporaries.h"

namespace velk {
namespace {

std::atomic<int64_t> allocatedBytes{0};
std::atomic<int> injectedFailures{0};

struct alignas(kAllocationHeaderSize) BlockHeader {
  size_t size;
};
static_assert(sizeof(BlockHeader) == kAllocationHeaderSize);

BlockHeader* HeaderOf(const void* block) {
  return reinterpret_cast<BlockHeader*>(const_cast<char*>(static_cast<const char*>(block)) -
                                        kAllocationHeaderSize);
}

bool InjectedFailure() {
  int pending = injectedFailures.load();
  // A failed exchange reloads `pending`, so racing threads consume one count each and cannot push
  // the counter below zero. With a count of 1 the first attempt fails and the retry reaches the
  // system; with 2 both fail and AllocateCounted raises.
  while (pending > 0) {
    if (injectedFailures.compare_exchange_weak(pending, pending - 1)) return true;
  }
  return false;
}

// One attempt at the system allocator; resize when `old` is given.
void* Obtain(void* old, size_t total) {
  if (InjectedFailure()) return nullptr;
  return old == nullptr ? std::malloc(total) : std::realloc(old, total);
}

// One attempt, then (after freeing the kept text block) a second one.
void* ObtainWithRetry(void* old, size_t total) {
  void* raw = Obtain(old, total);
  if (raw == nullptr) {
    if (Temporaries* temporaries = CurrentTemporaries()) temporaries->FreeKeptText();
    raw = Obtain(old, total);
  }
  return raw;
}

void* Finish(void* raw, size_t bytes, bool zeroFill) {
  auto* header = static_cast<BlockHeader*>(raw);
  header->size = bytes;
  allocatedBytes.fetch_add(static_cast<int64_t>(bytes + kAllocationHeaderSize));
  void* block = static_cast<char*>(raw) + kAllocationHeaderSize;
  if (zeroFill) std::memset(block, 0, bytes);
  return block;
}

}  // namespace

void* TryAllocateCounted(size_t bytes, bool zeroFill) noexcept {
  if (bytes > SIZE_MAX - kAllocationHeaderSize) return nullptr;
  void* raw = ObtainWithRetry(nullptr, bytes + kAllocationHeaderSize);
  return raw == nullptr ? nullptr : Finish(raw, bytes, zeroFill);
}

void* AllocateCounted(size_t bytes, bool zeroFill) {
  void* block = TryAllocateCounted(bytes, zeroFill);
  if (block == nullptr) RaiseError(kErrNoMemory);
  return block;
}

void* TryReallocateCounted(void* block, size_t bytes) noexcept {
  if (block == nullptr) return TryAllocateCounted(bytes);
  if (bytes > SIZE_MAX - kAllocationHeaderSize) return nullptr;
  BlockHeader* header = HeaderOf(block);
  // Read before the resize, because realloc may free the old header. The total changes only after
  // success: growing 100 bytes to 300 subtracts 116 and then adds 316.
  const size_t oldSize = header->size;
  void* raw = ObtainWithRetry(header, bytes + kAllocationHeaderSize);
  if (raw == nullptr) return nullptr;
  allocatedBytes.fetch_sub(static_cast<int64_t>(oldSize + kAllocationHeaderSize));
  return Finish(raw, bytes, false);
}

void FreeCounted(void* block) noexcept {
  if (block == nullptr) return;
  BlockHeader* header = HeaderOf(block);
  allocatedBytes.fetch_sub(static_cast<int64_t>(header->size + kAllocationHeaderSize));
  std::free(header);
}

size_t CountedSize(const void* block) noexcept { return HeaderOf(block)->size; }

int64_t AllocatedBytes() noexcept { return allocatedBytes.load(); }

void InjectAllocationFailures(int count) noexcept { injectedFailures.store(count); }

}  // namespace velk
