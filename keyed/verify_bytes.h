// Byte access for the file verifier. File integers are big-endian and are
// read byte by byte, so the verifier never depends on the host's byte order
// or on the alignment of what it reads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::keyed::verify {

inline uint16_t GetU16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t GetU32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline int32_t GetS32(const uint8_t* p) { return static_cast<int32_t>(GetU32(p)); }
inline int16_t GetS16(const uint8_t* p) { return static_cast<int16_t>(GetU16(p)); }

inline bool AllBytesAre(const uint8_t* p, size_t length, uint8_t value) {
  for (size_t i = 0; i < length; ++i) {
    if (p[i] != value) return false;
  }
  return true;
}

}  // namespace velk::keyed::verify
