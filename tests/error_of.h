// The error number a piece of library code raises, for tests that call the
// layers below the C interface. Shared by every test folder.
#pragma once

#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/or_miss.h"

namespace velk::testing {

template <class T>
struct IsOrMiss : std::false_type {};
template <class T>
struct IsOrMiss<OrMiss<T>> : std::true_type {};

// The number of the velk::Error that `body` raises, or of the miss it
// returns, or -1 when it returns anything else.
template <class Body>
int ErrorOf(Body&& body) {
  try {
    if constexpr (IsOrMiss<std::invoke_result_t<Body>>::value) {
      const auto result = std::forward<Body>(body)();
      if (result.missed()) return result.miss().number();
    } else {
      std::forward<Body>(body)();
    }
  } catch (const Error& error) {
    return error.number();
  }
  return -1;
}

// The value of a lookup that must find one; a miss is raised as its error.
template <class T>
T Got(OrMiss<T> found) {
  return std::move(found).ValueOrRaise();
}
inline void Got(const OrMiss<void>& done) { done.ValueOrRaise(); }

}  // namespace velk::testing
