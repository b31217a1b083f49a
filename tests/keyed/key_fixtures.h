// Builders for byte-level key fixtures: descriptor item lists written the
// way a file header holds them, and record images.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "keyed/key_definition.h"

namespace velk::keyed::testing {

using Bytes = std::vector<uint8_t>;

// One segment as a key definition gives it; `offset` is 0-based.
struct Seg {
  int key = 0;
  int field = 0;
  int offset = 0;
  int length = 1;
  bool descending = false;
  uint16_t flags = 0;
  uint8_t nullByte = 0;
};

// The segment item, followed by an extension item when the segment has
// flags or a null byte, for each segment; then the end item.
inline Bytes Items(const std::vector<Seg>& segs) {
  Bytes out;
  for (const Seg& s : segs) {
    out.push_back(static_cast<uint8_t>((s.key & 0x0F) | ((s.offset >> 8) << 4)));
    out.push_back(static_cast<uint8_t>(s.field));
    out.push_back(static_cast<uint8_t>(s.offset & 0xFF));
    out.push_back(static_cast<uint8_t>(s.length | (s.descending ? 0x80 : 0)));
    if (s.flags != 0 || s.nullByte != 0) {
      out.insert(out.end(), {0xFE, static_cast<uint8_t>(s.flags & 0xFF),
                             static_cast<uint8_t>(s.flags >> 8), s.nullByte});
    }
  }
  out.push_back(0xFF);
  return out;
}

// A record image: outside key length, the outside key padded to K bytes,
// the data length big-endian, the data.
inline Bytes Image(const Bytes& outsideKey, const Bytes& data, size_t k) {
  Bytes out;
  out.push_back(static_cast<uint8_t>(outsideKey.size()));
  for (size_t i = 0; i < k; ++i) out.push_back(i < outsideKey.size() ? outsideKey[i] : 0);
  out.push_back(static_cast<uint8_t>(data.size() >> 8));
  out.push_back(static_cast<uint8_t>(data.size() & 0xFF));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace velk::keyed::testing
