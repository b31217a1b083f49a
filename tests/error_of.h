// The error number a piece of library code raises, for tests that call the
// layers below the C interface. Shared by every test folder.
#pragma once

#include <functional>

#include "base/error.h"

namespace velk::testing {

// The number of the velk::Error that `body` raises, or -1 when it returns.
inline int ErrorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const Error& error) {
    return error.number();
  }
  return -1;
}

}  // namespace velk::testing
