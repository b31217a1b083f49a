// The shape of each key of a keyed file (its size and the flags that decide
// what its values look like), read from the key descriptor items.
#pragma once

#include <cstdint>
#include <vector>

#include "verify/verify_problems.h"

namespace velk::keyed::verify {

inline constexpr int kMaxKeys = 16;

struct KeyShape {
  int size = 0;             // ks: key bytes of a key value
  bool duplicates = false;  // key 0 carries a sequence suffix
  bool unique = false;      // alternate key whose values may not repeat
  bool usable = false;      // 1 <= size <= 255: the tree can be walked
};

// Reads the descriptor items of a 512-byte header: 128 bytes at 104 and,
// when `continued`, 256 more at 256. Returns the keys 0..n-1 that the engine
// uses (it stops at the first key number without a segment) and logs items
// that contradict the format.
std::vector<KeyShape> ReadKeyShapes(const uint8_t* header, bool continued, int keyLength,
                                    ProblemLog& log);

}  // namespace velk::keyed::verify
