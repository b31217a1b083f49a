// Block allocation of keyed files: taking blocks from the free space or
// growing the file, giving them back, and the space maps of map-based files.
//
// Fixed-record files (FileFlags bit 0 clear) keep a chain of free blocks
// (header FreeChain) and grow at 512-byte boundaries; the gap between the old
// end of the file and a new block becomes deleted-record slots (header
// SpaceChain), so that no byte of the file is left unusable.
//
// Free block (both layouts), B bytes, big-endian:
//   0      type 0x00
//   1..4   its own address
//   5      0
//   6..9   fixed-record files: the next free block, 0 at the end of the chain
//   ..     zero
//
// Deleted-record slot written by growth (fixed-record files),
// storedRecordSize bytes:
//   0      0xFF
//   1..4   the previous head of the deleted-record chain, negated (s32)
//
// Map-based files (FileFlags bit 0 set): within a segment, blocks are counted
// from address 512 in groups of E = B - 6; the first block of every group is
// its space-map block (type 0xFC), whose byte 6 + i describes block i of the
// group:
//   0x00 free   0xFC the map itself   0x80 record block with room
//   0x81 record block without room    other: a block of that type
// FreeChain is the lowest (by AddressOrdinal) map whose group may have a free
// block, SpaceChain the lowest whose group may have a record block with room;
// 0 means "start at 512". A segment that is full continues in the next one:
// a segment file (library option 5), or, in a file with the extended format
// and no segment files, a window of the one large file (SegmentCount 255).
//
// Every function runs inside an update of a keyed file (BeginUpdate has
// taken the header lock), on the thread that owns the file. They change the
// header copy (headerDirty) and blocks (blocksDirty, buffer dirty) through
// ReadBlock; the end of the update writes them.
#pragma once

#include <cstdint>

#include "store/block_buffer.h"

namespace velk::store {

struct FileControl;

// Space-map entries besides block types.
inline constexpr uint8_t kMapFree = 0x00;
inline constexpr uint8_t kMapRecordsWithRoom = 0x80;
inline constexpr uint8_t kMapRecordsFull = 0x81;

// Highest fixed-record file end; a file would pass 2 GiB beyond it.
inline constexpr uint32_t kFixedFileLimit = 0x7FFF0000;

// A block of `file` with type byte `type`, taken from the free space or
// appended. The image is zero after byte 5 (a released or a fresh block);
// the caller fills it. The buffer is marked dirty and stays valid until the
// next ReadBlock of the file.
// Errors: 16 when the file cannot grow (a fixed-record file beyond
// 0x7FFF0000; a map-based file at its segment limit without segments or the
// extended format; no segment number left, or one above 123); 106 for a
// free-chain link that names no block of the file; 8 or the C-runtime error
// when a deleted-record slot cannot be written; those of ReadBlock (104 to
// 107, 117) and OpenSegment.
BlockBuffer& AllocateBlock(FileControl& file, uint8_t type);

// Turns `buffer`'s block into a free block and records it as free (free
// chain, or space map and hints). Errors: those of ReadBlock for the map.
void ReleaseBlock(FileControl& file, BlockBuffer& buffer);

// Records `type` for the block at `address` in its group's space map and
// moves the FreeChain / SpaceChain hints back when the group comes before
// them. Map-based files only. Errors: 120 for an address below 512; those of
// ReadBlock for the map.
void SetMapEntry(FileControl& file, uint32_t address, uint8_t type);

// The 32-bit ordinal that orders map addresses across segments: the address
// itself when SegmentCount is 0, otherwise, with d = address - 512,
// (d >> 8) | (((d mod B) & ~0xFF) << 16), so that the segment number orders
// first. Starts an update when none runs (errors of BeginUpdate).
uint32_t AddressOrdinal(FileControl& file, uint32_t address);

}  // namespace velk::store
