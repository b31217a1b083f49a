#include "keyed/key_steps.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "base/error.h"
#include "keyed/key_block.h"
#include "keyed/key_search.h"
#include "keyed/key_walk.h"
#include "store/block_cache.h"
#include "store/channel.h"
#include "store/file_control.h"

namespace velk::keyed {
namespace {

int32_t ClampToInt32(int64_t n) {
  return static_cast<int32_t>(std::clamp<int64_t>(n, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// The remembered block of a position, when it is still a key block holding
// the handle's current record at `index` under the position's key value;
// nullopt when the hint does not hold. The block is valid until the next
// block read.
std::optional<KeyBlock> HintStillHolds(EngineCall& call, const KeyParameters& key, const PositionRef& p,
                                       int index) {
  const store::BlockBuffer& buffer = store::ViewBlock(call.file, p.block, store::kWantAnyType);
  if (buffer.bytes()[store::kBlockTypeOffset] != store::kBlockKey) return std::nullopt;
  const int fits = (static_cast<int>(call.file.blockSize) - static_cast<int>(kKeyEntriesOffset)) / key.entrySize;
  const int count = buffer.entryCount;
  if (count > fits || index < 0 || index >= count) return std::nullopt;
  const KeyBlock block(buffer, key.entrySize);
  const int64_t expected = -static_cast<int64_t>(call.keys().currentRecord);
  if (block.Pointer(index) != expected) return std::nullopt;
  if (std::memcmp(block.Value(index), p.keyValue, static_cast<size_t>(key.bufferSize)) != 0) return std::nullopt;
  return block;
}

// Every step of a walk moves strictly in key order: the entry reached lies
// above (forward) or below (back) the one the step left. Key values are
// unique, so an entry out of that order is a damaged block, and refusing it
// keeps a walk over any file finite: it meets each key value at most once.
void CheckStepOrder(const KeyParameters& key, const uint8_t* from, const uint8_t* reached, bool forward) {
  const int order = CompareKeyValues(reached, from, key.keySize);
  if (forward ? order <= 0 : order >= 0) RaiseError(kErrBadKeyBlockHeader);
}

// The entry a step lands on lies strictly between its neighbours in the
// block. A search over a block whose entries are out of order can land
// anywhere in it, so a walk that left a damaged entry would go on from an
// arbitrary place without this check.
void CheckNeighbours(const KeyParameters& key, const KeyBlock& block, int index) {
  if (index > 0 && CompareKeyValues(block.Value(index - 1), block.Value(index), key.keySize) >= 0) {
    RaiseError(kErrBadKeyBlockHeader);
  }
  if (index + 1 < block.count() &&
      CompareKeyValues(block.Value(index), block.Value(index + 1), key.keySize) >= 0) {
    RaiseError(kErrBadKeyBlockHeader);
  }
}

// Finishes a step on entry `index` of `block`: 2 on the end-of-file entry.
int ReachEntry(EngineCall& call, const KeyParameters& key, const KeyBlock& block, int index) {
  CheckNeighbours(key, block, index);
  const bool atEnd = block.Length(index) == kEndLength;
  SetFoundEntry(call, key, block, index, !atEnd);
  return atEnd ? kErrEndOfFile : 0;
}

// Descends from the entry at the path's index on `level` (an index block)
// to a leaf, recording index 0 on every level going forward, or the last
// index going back, where the leaf's index is its entry count (one past its
// last entry). Returns the leaf's level.
int Descend(EngineCall& call, const KeyParameters& key, int level, bool forward, BlockGuard& leaves) {
  KeyPath& path = call.path();
  path.depth = level + 1;
  for (;;) {
    KeyBlock block = ReadKeyBlock(call.file, key, path.blocks[level]);
    const int32_t child = block.Pointer(path.indexes[level]);
    // Entries of an index block point at children; anything else is a block
    // that mixes the two kinds.
    if (child <= 0) RaiseCorruption(kErrBadKeyBlockHeader);
    PushLevel(path, static_cast<uint32_t>(child), 0);
    ++level;
    KeyBlock below = ReadKeyBlock(call.file, key, static_cast<uint32_t>(child));
    if (below.IsLeaf()) {
      leaves.Visit(below.address());
      path.indexes[level] = forward ? 0 : below.count();
      return level;
    }
    path.indexes[level] = forward ? 0 : below.count() - 1;
  }
}

}  // namespace

PositionRef PositionOf(KeyPositionTable& keys, int k) {
  KeyPosition& p = keys.positions[k];
  return {p.block, p.index, p.keyValue};
}

PositionRef FoundPosition(KeyPositionTable& keys) {
  return {keys.foundBlock, keys.foundIndex, keys.foundKey};
}

PositionRef SparePosition(KeyPositionTable& keys) {
  return {keys.spareBlock, keys.spareIndex, keys.searchKey};
}

int NextEntry(EngineCall& call, int k, const PositionRef& p) {
  KeyPositionTable& t = call.keys();
  const KeyParameters key = KeyParametersOf(call.file, call.tables, k);
  if (call.channel.lockLength != 0) {
    // The locked record is read again until the lock goes.
    t.foundBlock = p.block;
    t.foundIndex = p.index;
    std::memmove(t.foundKey, p.keyValue, static_cast<size_t>(key.bufferSize));
    t.foundRecord = t.currentRecord;
    t.foundKeyNumber = static_cast<uint8_t>(k);
    return 0;
  }
  if (p.block != 0) {
    // The step stays in the block: ReachEntry's neighbour check puts the
    // entry reached above the one left.
    const std::optional<KeyBlock> block = HintStillHolds(call, key, p, p.index);
    if (block && p.index + 1 < block->count()) return ReachEntry(call, key, *block, p.index + 1);
  }
  return StepEntries(call, k, p, +1);
}

int PriorEntry(EngineCall& call, int k, const PositionRef& p) {
  const KeyParameters key = KeyParametersOf(call.file, call.tables, k);
  if (p.block == 0 || p.index <= 0) return StepEntries(call, k, p, -1);
  if (const std::optional<KeyBlock> block = HintStillHolds(call, key, p, p.index)) {
    // The neighbour check puts the entry reached below the one left.
    const int index = p.index - 1;
    CheckNeighbours(key, *block, index);
    SetFoundEntry(call, key, *block, index, true);
    return 0;
  }
  return StepEntries(call, k, p, -1);
}

int StepEntries(EngineCall& call, int k, const PositionRef& p, int64_t n) {
  const KeyParameters key = KeyParametersOf(call.file, call.tables, k);
  KeyPositionTable& t = call.keys();
  KeyPath& path = call.path();
  std::memmove(t.searchKey, p.keyValue, static_cast<size_t>(key.bufferSize));
  const bool fromEnd = t.searchKey[0] == kEndLength;
  if (fromEnd) t.searchKey[0] = 0;
  // From before the first entry or from the end-of-file entry any entry is
  // in order; a count of 0 stays where it is.
  const bool ordered = !fromEnd && n != 0;
  const bool forward = n > 0;
  const int r = FindKey(call, k, t.searchKey, false);
  // A search that misses already stands on the next entry.
  if ((r == 0 && fromEnd) || (r != 0 && n > 0)) --n;

  BlockGuard leaves;
  int level = path.depth - 1;
  if (level >= 0) leaves.Visit(path.blocks[level]);
  while (level >= 0) {
    KeyBlock block = ReadKeyBlock(call.file, key, path.blocks[level]);
    const int m = block.count();
    const int64_t i = path.indexes[level];
    if (!block.IsLeaf()) {
      // A search without climbing can end in an index block whose entries
      // are all below the search key, past its last entry: going back starts
      // from the last leaf below that entry.
      if (i < m) RaiseCorruption(kErrBadKeyBlockHeader);
      if (n < 0) {
        path.indexes[level] = m - 1;
        level = Descend(call, key, level, false, leaves);
        continue;
      }
    }
    const int64_t target = i + n;
    if (target >= 0 && target < m) {
      path.indexes[level] = static_cast<int32_t>(target);
      path.depth = level + 1;
      path.leftover = 0;
      if (ordered && block.Length(static_cast<int>(target)) != kEndLength) {
        CheckStepOrder(key, t.searchKey, block.Value(static_cast<int>(target)), forward);
      }
      return ReachEntry(call, key, block, static_cast<int>(target));
    }
    n = target >= m ? target - m : target;
    for (;;) {
      if (--level < 0) {
        path.leftover = ClampToInt32(n);
        return kErrEndOfFile;
      }
      KeyBlock upper = ReadKeyBlock(call.file, key, path.blocks[level]);
      const int64_t moved = int64_t{path.indexes[level]} + (n >= 0 ? 1 : -1);
      if (moved >= 0 && moved < upper.count()) {
        path.indexes[level] = static_cast<int32_t>(moved);
        break;
      }
    }
    level = Descend(call, key, level, n >= 0, leaves);
  }
  path.leftover = ClampToInt32(n);
  return kErrEndOfFile;
}

}  // namespace velk::keyed
