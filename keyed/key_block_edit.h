// Changing key blocks in the block cache: the entry-level edits that
// insertion and deletion make (formats in keyed/key_block.h).
//
// A block buffer handed out by the cache stays valid only until the next
// block read of the file, so every edit here reads its block afresh and
// finishes with it before another block is read. Entries are copied out into
// plain byte vectors where a step needs them across reads.
//
// Every edit marks the buffer dirty and sets the file's blocksDirty; the end
// of the update writes the blocks. The entry count lives in
// BlockBuffer::entryCount while the block is cached (the cache writes it back
// into bytes 4..5).
#pragma once

#include <cstdint>
#include <vector>

#include "keyed/key_block.h"
#include "store/block_buffer.h"

namespace velk::store {
struct FileControl;
}  // namespace velk::store

namespace velk::keyed {

// Reads key block `address` of key `key` for a change. Errors: those of
// ReadKeyBlock (106 for a block that is not a key block or holds more
// entries than fit, 105, 107, 117, 104, C-runtime errors).
store::BlockBuffer& KeyBlockForChange(store::FileControl& file, const KeyParameters& key, uint32_t address);

// Entry i of a cached key block.
uint8_t* EntryOf(store::BlockBuffer& block, const KeyParameters& key, int i);

// Marks the block changed.
void MarkChanged(store::FileControl& file, store::BlockBuffer& block);

// Writes one entry: the pointer (big-endian) and the key value (length byte
// and keySize bytes).
void PutEntry(uint8_t* entry, const KeyParameters& key, int32_t pointer, const uint8_t* value);

// The entries [from, from + count) of a block, copied out.
std::vector<uint8_t> CopyEntries(store::BlockBuffer& block, const KeyParameters& key, int from, int count);

// Replaces the whole entry area of a block with `entries` (a multiple of the
// entry size) and zeroes the rest of the block; sets the entry count.
void SetEntries(store::FileControl& file, store::BlockBuffer& block, const KeyParameters& key,
                const std::vector<uint8_t>& entries);

}  // namespace velk::keyed
