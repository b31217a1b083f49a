// A lookup's answer that may be "there is none": the value found, or a miss.
//
// A read that finds no record (11) or runs off the end or the start of the
// file (2) has not failed: the caller asked, and the file answered. Such an
// answer travels back to the exported function as a value, which returns its
// complement exactly as it would return a raised error, and leaves the call
// as a raise would leave it. Faults (damage, I/O, locks, bad arguments) are
// still raised. Handing a miss back by value keeps its cost at that of a hit;
// raising it cost about eight times the whole lookup.
//
// Every step between the lookup and the exported function passes a miss on
// unchanged and runs its own undo for it as it would for a raise (the steps
// that own state on the read paths do so explicitly).
//
//   OrMiss<RecordData> found = ReadRecord(call);
//   if (found.missed()) return found.miss();
//   Use(*found);
#pragma once

#include <utility>

#include "base/error.h"

namespace velk {

// The error number of a miss: 11 (no record) or 2 (end or start of file).
class Miss {
 public:
  explicit constexpr Miss(int number) noexcept : number_(number) {}
  constexpr int number() const noexcept { return number_; }

 private:
  int number_;
};

inline constexpr Miss kMissNotFound{kErrNotFound};
inline constexpr Miss kMissEndOfFile{kErrEndOfFile};

// The value `T` (default-constructible), or a miss.
template <class T>
class [[nodiscard]] OrMiss {
 public:
  OrMiss(T value) : value_(std::move(value)) {}  // NOLINT: a found value converts
  constexpr OrMiss(Miss miss) noexcept : missNumber_(miss.number()) {}  // NOLINT: so does a miss

  bool missed() const noexcept { return missNumber_ >= 0; }
  // Meaningful only when missed().
  Miss miss() const noexcept { return Miss(missNumber_); }
  // The value; meaningful only when not missed().
  T& operator*() noexcept { return value_; }
  const T& operator*() const noexcept { return value_; }
  T* operator->() noexcept { return &value_; }
  const T* operator->() const noexcept { return &value_; }

  // For a caller to whom a miss is a failure: the value, or the miss raised
  // as its error.
  T ValueOrRaise() && {
    if (missed()) RaiseError(missNumber_);
    return std::move(value_);
  }

 private:
  T value_{};
  int missNumber_ = -1;
};

// A step that yields nothing but may miss.
template <>
class [[nodiscard]] OrMiss<void> {
 public:
  constexpr OrMiss() noexcept = default;
  constexpr OrMiss(Miss miss) noexcept : missNumber_(miss.number()) {}  // NOLINT

  bool missed() const noexcept { return missNumber_ >= 0; }
  Miss miss() const noexcept { return Miss(missNumber_); }
  void ValueOrRaise() const {
    if (missed()) RaiseError(missNumber_);
  }

 private:
  int missNumber_ = -1;
};

}  // namespace velk
