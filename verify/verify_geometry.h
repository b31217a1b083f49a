// Where blocks and record slots may lie in a keyed file, from the header's
// geometry alone.
//
// Classic (fixed-record) files: a block address is a file offset, a multiple
// of 512 from 512 on; record slot n is at 512 + B + n * P.
// Map-based files: a block address is 512 + k * B + s * 256 (block k of
// segment s, s < B / 256); block k of a segment belongs to the space-map group
// k / E (E = B - 6), whose map is the group's first block.
#pragma once

#include <cstdint>

#include "verify/verify_header.h"

namespace velk::keyed::verify {

struct BlockPlaceInSegment {
  uint32_t segment = 0;
  uint32_t index = 0;  // k: block number inside the segment
};

// Decodes a map-based block address; false when `address` is not one.
inline bool DecodeMappedBlock(const FileFacts& f, uint32_t address, BlockPlaceInSegment* place) {
  if (address < 512) return false;
  const uint32_t d = address - 512;
  if (d >= 0x80000000u || (d & 0xFF) != 0) return false;
  const uint32_t m = d % f.blockSize;
  place->segment = m >> 8;
  place->index = d / f.blockSize;
  return true;
}

inline uint32_t MappedBlockAddress(const FileFacts& f, uint32_t segment, uint64_t index) {
  return static_cast<uint32_t>(512 + index * f.blockSize + segment * 256);
}

// Whether a block may lie at `address` (alignment and range, not existence).
inline bool IsBlockAddress(const FileFacts& f, uint32_t address) {
  if (address < 512) return false;
  if (!f.mapped) return address % 512 == 0 && address <= 0xFFFFFFFFu - f.blockSize;
  BlockPlaceInSegment place;
  return DecodeMappedBlock(f, address, &place);
}

// Whether the record grid of a fixed-record file has a slot at `address`.
inline bool IsGridSlot(const FileFacts& f, uint32_t address) {
  return address >= f.GridStart() && (address - f.GridStart()) % f.storedSize == 0;
}

// Order of space-map addresses across segments: the segment number first.
inline uint32_t AddressOrdinal(const FileFacts& f, uint32_t address) {
  if (f.segmentCount == 0) return address;
  const uint32_t d = address - 512;
  return (d >> 8) | (((d % f.blockSize) & ~0xFFu) << 16);
}

}  // namespace velk::keyed::verify
