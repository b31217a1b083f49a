// The free space of a keyed file, counted from its stored bytes: free blocks
// and deleted record slots of a fixed-record file (its two chains), free
// blocks and the free bytes of record blocks of a map-based file (its space
// maps). Every walk is bounded by the file's length and checks each link
// before it follows it; a damaged chain or map ends the count there.
#pragma once

#include <cstdint>
#include <string>

namespace velk::tool {

struct FreeSpace {
  uint64_t freeBlocks = 0;    // whole blocks on the free chain or free in a space map
  uint64_t deletedSlots = 0;  // fixed-record: record slots on the deleted-record chain
  uint64_t freeBytes = 0;     // all of it in bytes, free bytes of record blocks included
  bool complete = true;       // false when a chain or map ended at a fault
};

// `header` is the file's first 512 bytes.
FreeSpace CountFreeSpace(const std::string& path, const std::string& header);

}  // namespace velk::tool
