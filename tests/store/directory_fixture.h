// Byte-level directory fixtures of the password and dictionary tests: a
// 1 KB fixed-record keyed file whose directory chain is written out block by
// block from the documented record layout, and an open of such a file as the
// store's open does it (geometry, directory load).
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "store_test_support.h"

namespace velk::store::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline const Bytes kHeadEntryBytes = {8, '<', 'h', 'e', 'a', 'd', 'e', 'r', '>'};

// A chain: `forward[0]` is the head (position 0), forward[k] position k;
// backward[k] is position -(k + 1). All records go into one directory block
// at 512 (slot k + 1 for the k-th record written), so the entries must fit
// 1 KB together. A free block follows at 1536.
inline void MakeChainFile(const std::string& path, const std::vector<Bytes>& forward,
                          const std::vector<Bytes>& backward = {}, uint32_t stamp = 0x01020304) {
  const size_t size = 1024;
  std::vector<const Bytes*> all;
  for (const Bytes& e : forward) all.push_back(&e);
  for (const Bytes& e : backward) all.push_back(&e);
  auto addressOf = [](size_t k) { return uint32_t(0x200 | (k + 1)); };
  const size_t nf = forward.size(), nb = backward.size();

  Bytes block = BlockBytes(size, 0xFB, 512);
  block[5] = uint8_t(all.size());
  size_t top = size;
  for (size_t k = 0; k < all.size(); ++k) {
    uint32_t next = 0, previous = 0;
    if (k < nf) {
      next = k + 1 < nf ? addressOf(k + 1) : 0;
      previous = k == 0 ? (nb != 0 ? addressOf(nf) : 0) : addressOf(k - 1);
    } else {
      const size_t b = k - nf;  // position -(b + 1)
      next = b == 0 ? addressOf(0) : addressOf(k - 1);
      previous = b + 1 < nb ? addressOf(k + 1) : 0;
    }
    const size_t length = 10 + all[k]->size();
    top -= length;
    Be32(block, top, next);
    Be32(block, top + 4, previous);
    Be16(block, top + 8, uint32_t(length));
    if (!all[k]->empty()) std::memcpy(&block[top + 10], all[k]->data(), all[k]->size());
    Be16(block, 6 + 2 * (k + 1), uint32_t(top - 6));
  }
  Be16(block, 6, uint32_t(top - 6 - 2 - 2 * all.size()));

  KeyedSpec spec;
  spec.endOfFile = 512 + 2 * 1024;
  spec.creationStamp = stamp;
  Bytes header = KeyedHeaderBytes(spec);
  Be32(header, 243, forward.empty() ? 0 : addressOf(0));
  WriteBytes(path, header);
  WriteBytes(path, block, 512);
  WriteBytes(path, BlockBytes(1024, 0x00, 1536), 1536);
}

}  // namespace velk::store::testing
