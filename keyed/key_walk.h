// The guards that keep walks along a damaged key tree finite. Shared by the
// stepping and the ordinal walks.
//
// A descent pushes levels onto the KeyPath: a level beyond 16 is error 106
// and a child that is already on the path (a loop) is error 107. Across one
// walk every leaf of a sound tree is met at most once, so a leaf met again
// (two entries naming one block) is error 107 too; this bounds a walk by the
// number of blocks in the file.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "base/error.h"
#include "keyed/engine_state.h"

namespace velk::keyed {

// Puts (block, index) on the path as a new level below the current ones.
inline void PushLevel(KeyPath& path, uint32_t block, int32_t index) {
  if (path.depth >= kMaxDepth) RaiseCorruption(kErrBadKeyBlockHeader);
  for (int i = 0; i < path.depth; ++i) {
    if (path.blocks[i] == block) RaiseCorruption(kErrWrongKeyBlockAddress);
  }
  path.blocks[path.depth] = block;
  path.indexes[path.depth] = index;
  ++path.depth;
}

// Walks of a sound tree meet few blocks; the first ones are kept inline so
// that a search allocates nothing, the rest in a set.
class BlockGuard {
 public:
  void Visit(uint32_t leaf) {
    for (int i = 0; i < inlineCount_; ++i) {
      if (inline_[i] == leaf) RaiseCorruption(kErrWrongKeyBlockAddress);
    }
    if (inlineCount_ < kInline) {
      if (!seen_.empty() && seen_.count(leaf) != 0) RaiseCorruption(kErrWrongKeyBlockAddress);
      inline_[inlineCount_++] = leaf;
      return;
    }
    if (!seen_.insert(leaf).second) RaiseCorruption(kErrWrongKeyBlockAddress);
  }

 private:
  static constexpr int kInline = 24;
  uint32_t inline_[kInline];
  int inlineCount_ = 0;
  std::unordered_set<uint32_t> seen_;
};

}  // namespace velk::keyed
