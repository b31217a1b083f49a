// The room check of a write: before a write stores anything, it makes sure
// that the file can take every block and record slot the write may need, so
// that a full file fails the write before any change instead of leaving a
// record stored without its keys.
//
// The need is an upper bound: every key entry the write inserts may split
// every level of its tree and add a root (depth + 1 blocks), and every record
// image stored in a map-based file may need a new record block. The check
// reads only header fields as long as the file is far from its limit; near
// it, it counts the free blocks (the free chain of a fixed-record file, the
// free space-map entries of a map-based file).
#pragma once

#include <cstdint>

#include "keyed/engine_call.h"

namespace velk::keyed {

struct RoomNeed {
  int keyEntries[kMaxKeys] = {};  // entries the write inserts, per key
  int recordImages = 0;           // images stored anew (map-based: record, pieces)
  bool fixedSlot = false;         // a fixed-record insert takes a new slot
};

// Error 16 ("File/Disc is full") when the file cannot take what `need` may
// use: a fixed-record file whose slots and blocks would pass 0x7FFF0000, a
// map-based file that cannot go on in further segments (no segment files,
// library option 5 off, no extended format) and whose free and remaining
// blocks in its one segment are too few. Errors: those of block reads.
void RequireRoom(EngineCall& call, const RoomNeed& need);

}  // namespace velk::keyed
