// Reading a file's stored bytes directly, for the facts no call reports
// (the update count, the free chains) and for looking at a file too damaged
// to open.
#pragma once

#include <cstdint>
#include <string>

namespace velk::tool {

// Up to `count` bytes at `offset`; fewer at the end of the file, none when
// it cannot be read.
std::string RawBytes(const std::string& path, uint64_t offset, size_t count);

inline uint32_t BigEndian32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint32_t LittleEndian32(const unsigned char* p) {
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

}  // namespace velk::tool
