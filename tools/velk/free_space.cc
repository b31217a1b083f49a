#include "tools/velk/free_space.h"

#include <sys/stat.h>

#include <algorithm>

#include "tools/velk/raw_file.h"

namespace velk::tool {
namespace {

const unsigned char* Bytes(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

FreeSpace CountFreeSpace(const std::string& path, const std::string& header) {
  FreeSpace space;
  if (header.size() < 512) {
    space.complete = false;
    return space;
  }
  const unsigned char* h = Bytes(header);
  struct stat status{};
  ::stat(path.c_str(), &status);
  const uint64_t length = uint64_t(status.st_size);
  const uint64_t blockSize = (uint64_t(h[240]) + 1) * 1024;
  const bool mapBased = (h[241] & 0x01) != 0;
  // No walk can meet more blocks or slots than the file holds.
  const uint64_t blockSteps = length / 512 + 1;
  if (!mapBased) {
    // Free blocks: type 0, their own address at 1..4, the next at 6..9.
    uint32_t at = BigEndian32(h + 28);
    for (uint64_t step = 0; at != 0; ++step) {
      const std::string block = RawBytes(path, at, 10);
      if (step >= blockSteps || block.size() < 10 || block[0] != 0 || BigEndian32(Bytes(block) + 1) != at) {
        space.complete = false;
        break;
      }
      ++space.freeBlocks;
      at = BigEndian32(Bytes(block) + 6);
    }
    // Deleted slots: 0xFF, then the negated address of the next one.
    const uint64_t slotSize = std::max<uint64_t>(5, uint64_t(h[8] << 8 | h[9]) + uint64_t(h[18] << 8 | h[19]) + 3);
    const uint64_t slotSteps = length / slotSize + 1;
    at = BigEndian32(h + 24);
    for (uint64_t step = 0; at != 0; ++step) {
      const std::string slot = RawBytes(path, at, 5);
      if (step >= slotSteps || slot.size() < 5 || static_cast<unsigned char>(slot[0]) != 0xFF) {
        space.complete = false;
        break;
      }
      ++space.deletedSlots;
      at = uint32_t(-int64_t(int32_t(BigEndian32(Bytes(slot) + 1))));
    }
    space.freeBytes = space.freeBlocks * blockSize + space.deletedSlots * slotSize;
    return space;
  }
  // Map-based: a space map (type 0xFC, its own address at 1..4) starts every
  // group of B - 6 blocks, one entry byte per block from byte 6.
  const uint64_t entries = blockSize - 6;
  for (uint64_t map = 512; map < length; map += entries * blockSize) {
    const std::string bytes = RawBytes(path, map, size_t(blockSize));
    if (bytes.size() < blockSize || static_cast<unsigned char>(bytes[0]) != 0xFC ||
        BigEndian32(Bytes(bytes) + 1) != map) {
      space.complete = false;
      break;
    }
    for (uint64_t i = 1; i < entries && map + i * blockSize < length; ++i) {
      const auto entry = static_cast<unsigned char>(bytes[6 + i]);
      if (entry == 0x00) {
        ++space.freeBlocks;
      } else if (entry == 0x80) {
        const std::string record = RawBytes(path, map + i * blockSize, 8);
        if (record.size() == 8) space.freeBytes += uint64_t(Bytes(record)[6]) << 8 | Bytes(record)[7];
      }
    }
  }
  space.freeBytes += space.freeBlocks * blockSize;
  return space;
}

}  // namespace velk::tool
