// The per-service scratch area: 32,768 zero-filled bytes from which a call
// carves short-lived copies (paths, passwords, key texts). Every call starts
// with the cursor at the beginning, so a carved piece lives until the next
// call on the service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"

namespace velk {

class ScratchArea {
 public:
  static constexpr size_t kSize = 32768;

  // Raises nothing itself; the allocation may throw std::bad_alloc.
  ScratchArea() : bytes_(new uint8_t[kSize]()) {}

  void Reset() noexcept { cursor_ = 0; }

  // The next `length` bytes (aligned to 8). Raises 46 when the area is full.
  uint8_t* Carve(size_t length) {
    const size_t start = (cursor_ + 7) & ~size_t{7};
    if (start > kSize || length > kSize - start) RaiseError(kErrStringLength);
    cursor_ = start + length;
    return bytes_.get() + start;
  }

  size_t Used() const noexcept { return cursor_; }
  uint8_t* Base() noexcept { return bytes_.get(); }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t cursor_ = 0;
};

}  // namespace velk
