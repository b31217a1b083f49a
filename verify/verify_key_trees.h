// The walk over one key tree: every block's format, the order of its
// entries, the index keys against their subtrees, the end-of-file entries
// and the depth, visiting every leaf entry in key order.
#pragma once

#include <cstdint>

#include "verify/verify_context.h"

namespace velk::keyed::verify {

// Key block (type 0xFE), B bytes, big-endian:
//   0        type 0xFE
//   1..3     the block's address shifted right by 8 (its low byte is always 0)
//   4..5     entry count
//   6..      entries of ks + 5 bytes, then zero to the end of the block
// Key entry:
//   0..3     pointer, signed: > 0 a child block (index blocks), <= 0 minus a
//            record address (leaf blocks; 0 when RecordLength is 0 and in the
//            leaf level's end-of-file entry)
//   4        length byte of the key value; 0xFF with all key bytes 0xFF is the
//            end-of-file entry, the last entry of every level
//   5..      ks key bytes
namespace keyblock {
inline constexpr uint8_t kType = 0xFE;
inline constexpr size_t kCount = 4;
inline constexpr size_t kEntries = 6;
inline constexpr size_t kEntryOverhead = 5;  // pointer and length byte
inline constexpr size_t kLengthByte = 4;
inline constexpr size_t kKeyBytes = 5;
inline constexpr uint8_t kEndOfFile = 0xFF;
}  // namespace keyblock

// Receives every leaf entry other than the end-of-file entry whose pointer
// names a record (files with RecordLength 0 have none), in key order.
class LeafVisitor {
 public:
  virtual ~LeafVisitor() = default;
  // `entry` points at the whole entry (pointer, length byte, key bytes).
  virtual void Visit(int key, const uint8_t* entry, uint32_t record, uint32_t block,
                     int index) = 0;
};

struct TreeWalk {
  bool complete = false;    // every block of the tree was read and could be walked
  int64_t leafEntries = 0;  // leaf entries other than the end-of-file entry
};

// Walks the tree of `key` from its root slot. Claims every key block it
// reaches; a block claimed before (another tree, a free block, a block higher
// up the same path) is reported and not entered.
TreeWalk WalkKeyTree(Context& context, int key, LeafVisitor& visitor);

}  // namespace velk::keyed::verify
