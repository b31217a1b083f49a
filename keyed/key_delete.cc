/*
 * Removes one entry from a key tree and repairs the tree from the leaf upwards. Each round takes
 * out the entry that the KeyPath names at the current level. If that leaves the block underfull,
 * the round merges it with a neighbour or releases it, and sets the parent's path index to the
 * entry that must go next. The work stops at the first level that needs no repair or cannot be
 * merged, and at the latest at the root, which may give way to its child.
 */
#include "keyed/key_delete.h"

#include <cstring>
#include <vector>

#include "base/error.h"
#include "keyed/key_block.h"
#include "keyed/key_block_edit.h"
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

// Signed, so that the tests for zero or less also catch an address with its top bit set.
int32_t PointerAt(store::BlockBuffer& block, const KeyParameters& key, int i) {
  return GetS32(EntryOf(block, key, i) + kEntryPointer);
}

// Merges left block `a` with right block `z`: the entries of both, in order,
// go to z's address, and a's block is released.
void Merge(store::FileControl& file, const KeyParameters& key, uint32_t a, uint32_t z) {
  // The left entries are copied out before the right block is fetched, and the left block is
  // fetched again for its release, so no reference has to outlive another fetch.
  store::BlockBuffer& left = KeyBlockForChange(file, key, a);
  std::vector<uint8_t> entries = CopyEntries(left, key, 0, left.entryCount);
  store::BlockBuffer& right = KeyBlockForChange(file, key, z);
  const std::vector<uint8_t> rightEntries = CopyEntries(right, key, 0, right.entryCount);
  entries.insert(entries.end(), rightEntries.begin(), rightEntries.end());
  SetEntries(file, right, key, entries);
  store::ReleaseBlock(file, KeyBlockForChange(file, key, a));
}

}  // namespace

void DeleteEntry(EngineCall& call, int k) {
  store::FileControl& file = call.file;
  KeyPath& path = call.path();
  if (path.depth <= 0 || path.depth > kMaxDepth) RaiseError(kErrInternal);
  const KeyParameters key = KeyParametersOf(file, call.tables, k);
  const size_t entrySize = static_cast<size_t>(key.entrySize);
  const int c = key.capacity;
  // With c = 20 this is 3: a block left with 4 entries stays as it is, one left with 3 tries to
  // merge.
  const int threshold = c / 8 + 1;
  file.headerDirty = true;

  // Each round works one level higher: at most depth rounds.
  for (int level = path.depth - 1; level >= 0; --level) {
    const uint32_t address = path.blocks[level];
    const int index = path.indexes[level];
    store::BlockBuffer& block = KeyBlockForChange(file, key, address);
    const int count = block.entryCount;
    if (index < 0 || index >= count) RaiseCorruption(kErrBadKeyBlockHeader);
    uint8_t* at = EntryOf(block, key, index);
    std::memmove(at, at + entrySize, static_cast<size_t>(count - index - 1) * entrySize);
    std::memset(EntryOf(block, key, count - 1), 0, entrySize);
    block.entryCount = static_cast<uint16_t>(count - 1);
    MarkChanged(file, block);

    const int e = count - 1;
    // The parent's key needs no update even if the highest entry went, as it is still not less
    // than those that remain.
    if (e > threshold) return;
    if (level == 0) {
      if (e != 1) return;
      if (!IsEndValue(EntryOf(block, key, 0) + kEntryValue)) RaiseCorruption(kErrNoEofFlag);
      const int32_t child = PointerAt(block, key, 0);
      SetRootSlot(file, k, child > 0 ? static_cast<uint32_t>(child) : 0);
      store::ReleaseBlock(file, block);
      return;
    }

    const int parentLevel = level - 1;
    const uint32_t parentAddress = path.blocks[parentLevel];
    const int j = path.indexes[parentLevel];
    store::BlockBuffer& parent = KeyBlockForChange(file, key, parentAddress);
    const int parentCount = parent.entryCount;
    if (j < 0 || j >= parentCount || PointerAt(parent, key, j) != static_cast<int32_t>(address)) {
      RaiseCorruption(kErrBadKeyBlockHeader);
    }
    // 0 stands for no sibling, so a neighbour that exists must have a positive pointer.
    const int32_t right = j + 1 < parentCount ? PointerAt(parent, key, j + 1) : 0;
    const int32_t left = j > 0 ? PointerAt(parent, key, j - 1) : 0;
    if (j + 1 < parentCount && right <= 0) RaiseCorruption(kErrBadKeyBlockHeader);
    if (j > 0 && left <= 0) RaiseCorruption(kErrBadKeyBlockHeader);

    // With c = 20 and e = 3, a right sibling of 17 entries merges and one of 18 does not.
    if (right > 0 && e + KeyBlockForChange(file, key, static_cast<uint32_t>(right)).entryCount <= c) {
      Merge(file, key, address, static_cast<uint32_t>(right));
      path.indexes[parentLevel] = j;
    } else if (j == 0) {
      // Without a left sibling, a block that still holds entries may stay underfull.
      if (e != 0) return;
      store::ReleaseBlock(file, KeyBlockForChange(file, key, address));
      path.indexes[parentLevel] = j;
    } else {
      if (e + KeyBlockForChange(file, key, static_cast<uint32_t>(left)).entryCount > c) return;
      Merge(file, key, static_cast<uint32_t>(left), address);
      // Here the left neighbour is the block released, so its parent entry goes next.
      path.indexes[parentLevel] = j - 1;
    }
    // The parent's entry for the block that went is deleted next round.
  }
}

}  // namespace velk::keyed
