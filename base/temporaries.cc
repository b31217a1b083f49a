/*
 * Tracks a service's blocks in singly linked lists with the newest in front. Work and Text
 * allocate a block and link it; Release empties both lists, freeing work blocks and passing text
 * blocks to Dispose, which frees, keeps or sets aside each one. The scope object publishes one
 * Temporaries per thread, which CallWork, CallText and the allocator's retry then reach without an
 * argument.
 */
#include "base/temporaries.h"

#include <cstdio>
#include <new>

#include "base/error.h"

namespace velk {
namespace {

thread_local Temporaries* currentTemporaries = nullptr;

constexpr char kDamagedBlockLine[] = "Locked string release error\r\n";

}  // namespace

uint32_t TextCapacityFor(size_t length) {
  if (length > kLongestText) RaiseError(kErrStringLength);
  for (uint32_t capacity : kTextClasses) {
    // The 8 extra bytes decide the class: length 8 needs 16 and fits the first, length 9 needs 17
    // and gets 64, and length 65535 needs 65543 and gets 262144.
    if (length + 8 <= capacity) return capacity;
  }
  // Unreachable: 65535 + 8 fits the largest class.
  RaiseError(kErrInternal);
}

Temporaries::~Temporaries() {
  // Release may leave a kept block and add damaged ones, so those are freed after it.
  Release();
  FreeKeptText();
  while (damaged_ != nullptr) {
    TextBlock* next = damaged_->link;
    FreeCounted(damaged_);
    damaged_ = next;
  }
}

void* Temporaries::Work(size_t size) {
  // Leaves room for both headers, so that neither this sum nor the allocator's can wrap round to a
  // small block.
  if (size > SIZE_MAX - sizeof(WorkHeader) - kAllocationHeaderSize) RaiseError(kErrNoMemory);
  const size_t total = sizeof(WorkHeader) + size;
  auto* header = static_cast<WorkHeader*>(AllocateCounted(total, true));
  header->size = total;
  header->link = work_;
  work_ = header;
  return header + 1;
}

TextBlock* Temporaries::Text(size_t length) {
  const uint32_t capacity = TextCapacityFor(length);
  TextBlock* block;
  if (kept_ != nullptr && kept_->capacity == capacity) {
    block = kept_;
    // Must be cleared, or FreeKeptText could free a block that is in use. The block's old bytes
    // are not wiped.
    kept_ = nullptr;
  } else {
    block = static_cast<TextBlock*>(AllocateCounted(sizeof(TextBlock) + capacity));
    block->capacity = capacity;
  }
  block->used = 0;
  block->link = texts_;
  texts_ = block;
  return block;
}

void Temporaries::ReleaseText(TextBlock* block) noexcept {
  for (TextBlock** link = &texts_; *link != nullptr; link = &(*link)->link) {
    if (*link == block) {
      *link = block->link;
      Dispose(block);
      return;
    }
  }
}

void Temporaries::Release() noexcept {
  while (work_ != nullptr) {
    WorkHeader* next = work_->link;
    FreeCounted(work_);
    work_ = next;
  }
  while (texts_ != nullptr) {
    // Read first, since Dispose may free the block or relink it. The list runs newest first, so if
    // A and then B were handed out, B is kept first and A then replaces it.
    TextBlock* next = texts_->link;
    Dispose(texts_);
    texts_ = next;
  }
}

void Temporaries::Dispose(TextBlock* block) noexcept {
  if (block->capacity == 0) {
    // Whatever wrote over the header may still hold the block; keeping it
    // aside is safer than reusing or freeing it now.
    std::fwrite(kDamagedBlockLine, 1, sizeof kDamagedBlockLine - 1, stdout);
    std::fflush(stdout);
    block->link = damaged_;
    damaged_ = block;
    return;
  }
  if (block->capacity > kLargestKeptText) {
    FreeCounted(block);
    return;
  }
  FreeKeptText();
  kept_ = block;
}

void Temporaries::FreeKeptText() noexcept {
  FreeCounted(kept_);
  kept_ = nullptr;
}

size_t Temporaries::WorkCount() const noexcept {
  size_t count = 0;
  for (const WorkHeader* block = work_; block != nullptr; block = block->link) ++count;
  return count;
}

size_t Temporaries::TextCount() const noexcept {
  size_t count = 0;
  for (const TextBlock* block = texts_; block != nullptr; block = block->link) ++count;
  return count;
}

Temporaries* CurrentTemporaries() noexcept { return currentTemporaries; }

CurrentTemporariesScope::CurrentTemporariesScope(Temporaries& temporaries) noexcept
    : previous_(currentTemporaries) {
  currentTemporaries = &temporaries;
}

CurrentTemporariesScope::~CurrentTemporariesScope() { currentTemporaries = previous_; }

void* CallWork(size_t size) {
  Temporaries* temporaries = CurrentTemporaries();
  if (temporaries == nullptr) RaiseError(kErrInternal);
  return temporaries->Work(size);
}

TextBlock* CallText(size_t length) {
  Temporaries* temporaries = CurrentTemporaries();
  if (temporaries == nullptr) RaiseError(kErrInternal);
  return temporaries->Text(length);
}

}  // namespace velk
