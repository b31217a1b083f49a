// The space maps of a map-based file: one map block at the start of every
// group of E = B - 6 blocks, one byte per block of the group. Every entry is
// compared with the block it describes and with what the other walks found
// there; the allocation hints FreeChain and SpaceChain must name map blocks,
// and no group below FreeChain may have a free block.
#pragma once

#include "verify/verify_context.h"
#include "verify/verify_records.h"

namespace velk::keyed::verify {

// Space-map block, B bytes:
//   0      type 0xFC
//   1..4   its own address
//   6 + i  type of block i of the group: 0x00 free, 0xFC the map itself
//          (entry 0 only), 0x80 record block with room, 0x81 record block
//          without room, 0xFB directory block, 0xFE key block
namespace spacemap {
inline constexpr uint8_t kType = 0xFC;
inline constexpr size_t kEntries = 6;
inline constexpr uint8_t kFree = 0x00;
inline constexpr uint8_t kRecordWithRoom = 0x80;
inline constexpr uint8_t kRecordFull = 0x81;
inline constexpr uint8_t kDirectory = 0xFB;
inline constexpr uint8_t kKey = 0xFE;
}  // namespace spacemap

// Runs after the key trees and the directory have claimed their blocks.
// Checks every record block it meets through the book and marks the records
// in it as enumerated.
void CheckSpaceMaps(Context& context, RecordBook& records);

}  // namespace velk::keyed::verify
