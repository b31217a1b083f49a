/*
 * Edits key blocks as raw entry arrays in the block cache. A caller obtains a buffer from
 * KeyBlockForChange, then changes entries through EntryOf and PutEntry or replaces them all with
 * SetEntries. PutEntry sees only a bare pointer and marks nothing, so its caller has to follow it
 * with MarkChanged; SetEntries does that itself.
 */
#include "keyed/key_block_edit.h"

#include <algorithm>
#include <cstring>

#include "base/error.h"
#include "store/block_cache.h"
#include "base/coding.h"
#include "store/file_control.h"

namespace velk::keyed {

store::BlockBuffer& KeyBlockForChange(store::FileControl& file, const KeyParameters& key, uint32_t address) {
  // ReadKeyBlock makes the checks; the buffer it wraps is the cache's.
  ReadKeyBlock(file, key, address);
  // The checked view may lie in the file's map, whereas edits go to the `data` of a buffer, so the
  // block is fetched again through ReadBlock.
  return store::ReadBlock(file, address, store::kBlockKey);
}

uint8_t* EntryOf(store::BlockBuffer& block, const KeyParameters& key, int i) {
  return block.data.data() + kKeyEntriesOffset + static_cast<size_t>(i) * static_cast<size_t>(key.entrySize);
}

void MarkChanged(store::FileControl& file, store::BlockBuffer& block) {
  block.dirty = true;
  file.blocksDirty = true;
}

void PutEntry(uint8_t* entry, const KeyParameters& key, int32_t pointer, const uint8_t* value) {
  PutU32(entry + kEntryPointer, static_cast<uint32_t>(pointer));
  // bufferSize covers the length byte and the key bytes; with the 4 pointer bytes this fills the
  // entry exactly.
  std::memcpy(entry + kEntryValue, value, static_cast<size_t>(key.bufferSize));
}

// The range is not checked here: from + count must stay within the block's entries.
std::vector<uint8_t> CopyEntries(store::BlockBuffer& block, const KeyParameters& key, int from, int count) {
  const uint8_t* start = EntryOf(block, key, from);
  return std::vector<uint8_t>(start, start + static_cast<size_t>(count) * static_cast<size_t>(key.entrySize));
}

void SetEntries(store::FileControl& file, store::BlockBuffer& block, const KeyParameters& key,
                const std::vector<uint8_t>& entries) {
  const size_t room = block.data.size() - kKeyEntriesOffset;
  // Both tests precede the first write, so a refused vector leaves the block untouched.
  if (entries.size() > room || entries.size() % static_cast<size_t>(key.entrySize) != 0) {
    RaiseError(kErrInternal);
  }
  uint8_t* area = block.data.data() + kKeyEntriesOffset;
  std::memcpy(area, entries.data(), entries.size());
  std::fill(area + entries.size(), area + room, 0);
  // With keySize 10 an entry takes 15 bytes, so 45 bytes give a count of 3.
  block.entryCount = static_cast<uint16_t>(entries.size() / static_cast<size_t>(key.entrySize));
  MarkChanged(file, block);
}

}  // namespace velk::keyed
