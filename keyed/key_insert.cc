/*
 * Puts one entry into a key tree, splitting a full block first. Each call takes the last level off
 * the KeyPath, so that after a split a nested call can insert the new block's highest key into the
 * parent, and so on up to a new root. Once there is room, the call stores its own entry and puts
 * its level back on the path.
 */
#include "keyed/key_insert.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "keyed/key_block.h"
#include "keyed/key_block_edit.h"
#include "keyed/key_walk.h"
#include "store/block_allocation.h"
#include "base/coding.h"
#include "store/file_control.h"
#include "store/file_header.h"

namespace velk::keyed {
namespace {

void SetRootSlot(store::FileControl& file, int k, uint32_t address) {
  PutU32(file.header.data() + store::keyed_header::kKeyRoots + 4 * static_cast<size_t>(k), address);
  file.headerDirty = true;
}

// A new root leaf or index block holding only the end-of-file entry, which
// points at the old root (0 for an empty tree). Returns its address.
uint32_t MakeRoot(EngineCall& call, const KeyParameters& key) {
  store::FileControl& file = call.file;
  store::BlockBuffer& root = store::AllocateBlock(file, store::kBlockKey);
  const std::vector<uint8_t> endValue(static_cast<size_t>(key.bufferSize), 0xFF);
  std::vector<uint8_t> entry(static_cast<size_t>(key.entrySize), 0);
  // When a root was split, its block kept the higher entries and its address, so the end-of-file
  // entry of the new root must point there.
  PutEntry(entry.data(), key, static_cast<int32_t>(key.root), endValue.data());
  SetEntries(file, root, key, entry);
  const uint32_t address = root.address;
  SetRootSlot(file, key.key, address);
  return address;
}

}  // namespace

int InsertEntry(EngineCall& call, int k, const uint8_t* value, int32_t pointer) {
  store::FileControl& file = call.file;
  KeyPath& path = call.path();
  const KeyParameters key = KeyParametersOf(file, call.tables, k);
  const size_t entrySize = static_cast<size_t>(key.entrySize);
  // The value may live in a buffer that a nested step overwrites.
  const std::vector<uint8_t> v(value, value + key.bufferSize);
  file.headerDirty = true;

  uint32_t target;
  int b;
  if (path.depth <= 0) {
    path.depth = 0;
    target = MakeRoot(call, key);
    b = 0;
  } else {
    --path.depth;
    target = path.blocks[path.depth];
    b = path.indexes[path.depth];
  }

  store::BlockBuffer* block = &KeyBlockForChange(file, key, target);
  const int count = block->entryCount;
  if (count > key.capacity || b < 0 || b > count) RaiseCorruption(kErrBadKeyBlockHeader);
  if (count == key.capacity) {
    const int c = key.capacity;
    // With c = 20, f starts at 5. Index 3 keeps 5, index 12 gives 12, and index 18 gives min(18,
    // 15) = 15, so ascending keys leave blocks three quarters full behind.
    int f = (c + 3) / 4;
    if (b >= f) f = std::min(b, c - f);
    const std::vector<uint8_t> all = CopyEntries(*block, key, 0, count);
    const std::vector<uint8_t> low(all.begin(), all.begin() + static_cast<long>(f * entrySize));
    const std::vector<uint8_t> high(all.begin() + static_cast<long>(f * entrySize), all.end());
    // The new block's highest key becomes the parent's entry for it.
    const std::vector<uint8_t> separator(low.end() - static_cast<long>(entrySize) + kEntryValue, low.end());

    store::BlockBuffer& fresh = store::AllocateBlock(file, store::kBlockKey);
    const uint32_t freshAddress = fresh.address;
    SetEntries(file, fresh, key, low);
    SetEntries(file, KeyBlockForChange(file, key, target), key, high);

    const uint32_t split = target;
    // Below f the entry lands before the last one of the new block, so the separator stays its
    // highest key. Otherwise index 18 with f = 15 becomes 3 in the old block.
    if (b < f) {
      target = freshAddress;
    } else {
      b -= f;
    }
    // The path now ends at the parent's entry for the old block, and the new block's entry goes in
    // front of it, which keeps the keys ascending.
    InsertEntry(call, k, separator.data(), static_cast<int32_t>(freshAddress));
    // The parent's insertion read other blocks; the target is read again.
    block = &KeyBlockForChange(file, key, target);
    if (block->entryCount >= key.capacity || (target == split && b > block->entryCount)) {
      RaiseCorruption(kErrBadKeyBlockHeader);
    }
  }

  const int n = block->entryCount;
  uint8_t* at = EntryOf(*block, key, b);
  std::memmove(at + entrySize, at, static_cast<size_t>(n - b) * entrySize);
  PutEntry(at, key, pointer, v.data());
  block->entryCount = static_cast<uint16_t>(n + 1);
  MarkChanged(file, *block);

  // Set after the nested calls, which leave the position at a parent level.
  KeyPosition& position = call.keys().positions[k];
  position.block = target;
  position.index = b;
  PushLevel(path, target, b);
  return path.depth;
}

}  // namespace velk::keyed
