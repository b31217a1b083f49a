// Byte access for the file verifier: the codecs of base/coding.h and a run
// test for filler bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/coding.h"

namespace velk::keyed::verify {

inline bool AllBytesAre(const uint8_t* p, size_t length, uint8_t value) {
  for (size_t i = 0; i < length; ++i) {
    if (p[i] != value) return false;
  }
  return true;
}

}  // namespace velk::keyed::verify
