#include "keyed/key_ordinals.h"

#include <functional>

#include "base/error.h"
#include "keyed/key_block.h"
#include "keyed/key_search.h"
#include "keyed/key_walk.h"
#include "store/update_protocol.h"

namespace velk::keyed {
namespace {

// Visits the leaves of key k in key order; `leaf` returns true to stop the
// walk there (the path then leads to that leaf). Returns whether a visit
// stopped it. `indexBlockDone` is told of every index block whose subtree has
// been walked.
bool WalkLeaves(EngineCall& call, const KeyParameters& key,
                const std::function<bool(const KeyBlock&)>& leaf,
                const std::function<bool(uint32_t)>& indexBlockDone) {
  store::BeginUpdate(call.file);
  KeyPath& path = call.path();
  path.depth = 0;
  if (key.root == 0) return false;
  BlockGuard leaves;
  PushLevel(path, key.root, 0);
  while (path.depth > 0) {
    const int level = path.depth - 1;
    KeyBlock block = ReadKeyBlock(call.file, key, path.blocks[level]);
    bool finished;
    if (block.IsLeaf()) {
      leaves.Visit(block.address());
      if (leaf(block)) return true;
      finished = true;
    } else if (path.indexes[level] >= block.count()) {
      if (indexBlockDone(block.address())) return true;
      finished = true;
    } else {
      const int32_t child = block.Pointer(path.indexes[level]);
      if (child <= 0) RaiseCorruption(kErrBadKeyBlockHeader);
      PushLevel(path, static_cast<uint32_t>(child), 0);
      finished = false;
    }
    if (finished) {
      --path.depth;
      if (path.depth > 0) ++path.indexes[path.depth - 1];
    }
  }
  return false;
}

}  // namespace

int EntryAtOrdinal(EngineCall& call, int k, int64_t n) {
  const KeyParameters key = KeyParametersOf(call.file, call.tables, k);
  if (n < 0) {
    store::BeginUpdate(call.file);
    call.path().depth = 0;
    return kErrEndOfFile;
  }
  int result = kErrEndOfFile;
  auto leaf = [&](const KeyBlock& block) {
    if (n >= block.count()) {
      n -= block.count();
      return false;
    }
    const int index = static_cast<int>(n);
    call.path().indexes[call.path().depth - 1] = index;
    const bool atEnd = block.Length(index) == kEndLength;
    SetFoundEntry(call, key, block, index, !atEnd);
    result = atEnd ? kErrEndOfFile : 0;
    return true;
  };
  WalkLeaves(call, key, leaf, [](uint32_t) { return false; });
  return result;
}

int64_t OrdinalOfEntry(EngineCall& call, int k) {
  const KeyParameters key = KeyParametersOf(call.file, call.tables, k);
  const uint32_t target = call.keys().foundBlock;
  const int64_t index = call.keys().foundIndex;
  int64_t before = 0;
  int64_t ordinal = -1;
  auto leaf = [&](const KeyBlock& block) {
    if (block.address() == target) {
      ordinal = before + index;
      return true;
    }
    before += block.count();
    return false;
  };
  // A search that ends in an index block past its last entry stands after
  // every leaf entry below that block.
  auto indexBlockDone = [&](uint32_t address) {
    if (address != target) return false;
    ordinal = before;
    return true;
  };
  if (!WalkLeaves(call, key, leaf, indexBlockDone)) RaiseCorruption(kErrWrongKeyBlockAddress);
  return ordinal;
}

}  // namespace velk::keyed
