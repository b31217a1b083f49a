// Block addresses of keyed files and the file positions they name.
//
// Classic files (FileFlags bit 0 clear): the address is the block's byte
// offset in the one data file.
// Map-based files: A = 512 + k x B + s x 256, with k the block's index in its
// segment and s the segment number (0 <= s < B / 256). Decoding:
//   r = (A - 512) AND 0x7FFFFF00;  m = r mod B;  s = m / 256;  a = r - m + 512
// With SegmentCount 255, s is not a file but a window: the position is
// s x SegmentSize + a in the main file. Otherwise segment s is its own file
// and the position is a.
#pragma once

#include <cstdint>

namespace velk::store {

struct BlockPlace {
  uint32_t segment = 0;    // s
  uint32_t inSegment = 0;  // a
};

// `blockSize` must be a multiple of 256 (every valid block size is).
inline BlockPlace DecodeBlockAddress(uint32_t address, uint32_t blockSize, bool mapBased) {
  if (!mapBased) return BlockPlace{0, address};
  uint32_t r = (address - 512u) & 0x7FFFFF00u;
  uint32_t m = r % blockSize;
  return BlockPlace{m >> 8, r - m + 512u};
}

inline uint64_t BlockPosition(const BlockPlace& place, uint8_t segmentCount, uint32_t segmentSize) {
  if (segmentCount == 255) return uint64_t{place.segment} * segmentSize + place.inSegment;
  return place.inSegment;
}

}  // namespace velk::store
