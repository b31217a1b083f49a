// Temporary blocks: memory that the library hands to the caller as the result
// of a call (record data, key texts, reply data). Every block belongs to the
// service of the call that handed it out and stays valid until the next call
// on that service begins, when the frame releases the service's blocks.
// Calls on other services leave them alone.
//
// Two kinds:
//  - work blocks: zero-filled, any size, freed together at the release;
//  - text blocks: sized by class for data whose length is not known in
//    advance. The release keeps one text block per service for reuse.
//
// A leaf module: every layer may include it. The engine reaches the running
// call's blocks through CurrentTemporaries(); the frame of every exported
// function installs them for the duration of the call.
//
// Thread safety: a Temporaries object belongs to one service, which one
// thread uses at a time, so it has no lock. The byte count behind it is
// atomic (base/allocation.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/allocation.h"

namespace velk {

// Header of a text block; its bytes follow it.
struct TextBlock {
  TextBlock* link;
  uint32_t capacity;  // the size class; 0 marks a damaged block
  uint32_t used;      // bytes in use, managed by the block's user

  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
};
static_assert(sizeof(TextBlock) == 16);

// Text block size classes, each four times the one before.
inline constexpr uint32_t kTextClasses[] = {16, 64, 256, 1024, 4096, 16384, 65536, 262144};
// The longest text a block can be asked for.
inline constexpr size_t kLongestText = 65535;
// A released text block of more than this capacity is freed, never kept.
inline constexpr uint32_t kLargestKeptText = 1048576;

// The smallest class that holds `length` + 8 bytes. Raises 46 when `length`
// is above 65535.
uint32_t TextCapacityFor(size_t length);

class Temporaries {
 public:
  Temporaries() = default;
  Temporaries(const Temporaries&) = delete;
  Temporaries& operator=(const Temporaries&) = delete;
  // Frees every block, the kept one and any damaged ones included.
  ~Temporaries();

  // A zero-filled block of `size` bytes, valid until the next Release.
  // Raises 33 when memory runs out (after the allocator's retry).
  void* Work(size_t size);

  // A text block whose capacity is TextCapacityFor(length), with `used` 0;
  // the block kept for reuse is taken when its capacity matches. Valid until
  // the next Release or ReleaseText. Raises 46 (too long) or 33.
  TextBlock* Text(size_t length);

  // Gives back a text block handed out by Text before the call ends, by the
  // release rule below. A block not handed out by this object is ignored.
  void ReleaseText(TextBlock* block) noexcept;

  // The release at the start of a call: frees every work block and releases
  // every text block: a block of more than 1,048,576 bytes is freed; any
  // other becomes the block kept for reuse (freeing the one kept before). A
  // block whose capacity reads 0 is damaged: the line "Locked string release
  // error\r\n" goes to standard output, the block is set aside untouched (it
  // is freed with this object) and the release goes on.
  void Release() noexcept;

  // Frees the block kept for reuse, if any (the allocator's retry).
  void FreeKeptText() noexcept;

  // Capacity of the block kept for reuse; 0 when there is none.
  uint32_t KeptCapacity() const noexcept { return kept_ == nullptr ? 0 : kept_->capacity; }
  // Blocks handed out since the last Release (for tests and assertions).
  size_t WorkCount() const noexcept;
  size_t TextCount() const noexcept;

 private:
  struct alignas(16) WorkHeader {
    WorkHeader* link;
    size_t size;  // total size, header included
  };

  void Dispose(TextBlock* block) noexcept;

  WorkHeader* work_ = nullptr;
  TextBlock* texts_ = nullptr;
  TextBlock* kept_ = nullptr;
  TextBlock* damaged_ = nullptr;
};

// The temporaries of the call running on this thread, or null outside a call.
Temporaries* CurrentTemporaries() noexcept;

// Makes `temporaries` the current ones for this thread while it lives (the
// frame of every exported function holds one); restores the previous ones.
class CurrentTemporariesScope {
 public:
  explicit CurrentTemporariesScope(Temporaries& temporaries) noexcept;
  ~CurrentTemporariesScope();
  CurrentTemporariesScope(const CurrentTemporariesScope&) = delete;
  CurrentTemporariesScope& operator=(const CurrentTemporariesScope&) = delete;

 private:
  Temporaries* previous_;
};

// Work and Text on the current call's temporaries; raise 120 outside a call.
void* CallWork(size_t size);
TextBlock* CallText(size_t length);

}  // namespace velk
