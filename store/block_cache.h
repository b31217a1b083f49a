// The block cache of keyed files: a small pool of BlockBuffers per file, a
// library-wide use clock that orders the buffers for replacement, block reads
// with their consistency checks, and write-back.
//
// Trust rule: a cached image is used as it is only while this process holds
// the file's header lock (flags bit 3) or has the file open for exclusive use
// (bit 2); otherwise a hit is read again from disk. Every miss takes the
// header lock first (BeginUpdate), which drops cached blocks that another
// process has made stale.
//
// A file's BlockImageForm (set by the engine of its kind) turns every image
// read from disk into its memory form before the block checks, and back
// around every write-back; a file without one keeps the disk images.
//
// Thread safety: a file's pool is used only by the thread that owns the file;
// the use clock is atomic; FlushAllBlocks walks all files under the
// keyed-file list lock and asks for each other file's turn.
#pragma once

#include <cstdint>

#include "store/block_buffer.h"

namespace velk::store {

struct FileControl;
struct WakeSignal;

// Makes the file's pool: library option 4 buffers, plus 2 for map-based
// files, at least 3, each of blockSize bytes. Error 17 when the file's block
// size is not one that creation can write.
void CreatePool(FileControl& file);
// Frees the pool (the buffers must have been written back).
void FreePool(FileControl& file);

// Where the diagnostic line of a short block read goes: nowhere unless a
// sink is set (a debug aid; the caller of ReadBlock sees error 105 either way).
using BlockDiagnosticSink = void (*)(const char* line);
void SetBlockDiagnosticSink(BlockDiagnosticSink sink);

// The next value of the library-wide use clock.
uint32_t NextUseStamp();

// Returns the buffer holding block `address` of `file`. `wanted` is a block
// type, kWantAnyType, or kWantFreshBlock (a free block; at the header's
// EndOfFile a new zero block is appended and EndOfFile advances by B).
// Errors: 117 bad or missing segment, 104 positioning failed, 105 fewer than
// B bytes on disk, 106 wrong block type, 107 wrong self-address, 16 append
// short, 8 write-back of a replaced buffer short, the C-runtime error of a
// failed read or write; and those of BeginUpdate. A buffer whose load failed
// is left empty.
BlockBuffer& ReadBlock(FileControl& file, uint32_t address, int wanted);

// ReadBlock for a caller that only reads the image: a clean block of a
// trusted, mapped file may be served in place (BlockBuffer::mapped; read it
// through bytes()). The buffer takes its place in the pool, the use clock
// and the replacement order exactly as a block read into the buffer does;
// a later ReadBlock of the same block copies it into the buffer. Valid, as
// any buffer, until the next block read of the file. Errors: as ReadBlock.
const BlockBuffer& ViewBlock(FileControl& file, uint32_t address, int wanted);

// The map of the file is about to go, or the file to be cut to `from`
// bytes: every buffer read in place whose block reaches beyond `from` (0:
// every one) gets its image copied into the buffer, so that it stays valid.
void CopyMappedBlocks(FileControl& file, uint64_t from);
// The map has moved to `base`: buffers read in place follow it.
void MoveMappedBlocks(FileControl& file, const uint8_t* base);

// Writes one buffer's image to its position and clears `dirty`. A short
// write of a buffer that belongs to `file` is error 8 (and the buffer stays
// dirty); for a buffer of another file it is ignored.
void WriteBackBlock(FileControl& file, BlockBuffer& buffer);

// Writes back every dirty buffer of the file's pool; the images stay cached.
void WriteFileBlocks(FileControl& file);
// Writes back every dirty buffer of the file's pool and empties every buffer
// that holds one of its blocks.
void DropFileBlocks(FileControl& file);

// Writes every dirty buffer of every open keyed file. Buffers of `file` are
// written at once; a buffer of another file only when that file's turn is
// granted at once through `turn` (left dirty when another thread holds it),
// or, when `turn` is null, only in single-threaded mode. Holds OpenListMutex
// (multithreaded mode) while it walks the keyed-file list. Then empties every
// buffer whose owner is `owner` (-1: none), ends the header update of `file`
// (UnlockHeader; `file` may be null) and resets the library update counter.
// Errors: 8 and the C-runtime errors for `file`'s own buffers, the ownership
// errors 49, 191, 192, and those of UnlockHeader.
void FlushAllBlocks(FileControl* file, int32_t owner, WakeSignal* turn);

}  // namespace velk::store
