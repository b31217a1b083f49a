// The password state of a keyed file, loaded from the directory's password
// entry and checked at open.
#pragma once

#include <array>
#include <cstdint>

namespace velk::store {

struct PasswordState {
  int32_t protectionType = -1;     // -1: the file has no password
  int32_t itemLength = 0;          // 0: the file has no password
  std::array<uint8_t, 9> item{};   // type byte and up to eight scrambled characters
};

}  // namespace velk::store
