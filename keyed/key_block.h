// Key blocks: the blocks of the ordered tree that each key of a keyed file
// keeps, and the order of key values.
//
// Key block (block type 0xFE), B bytes, big-endian:
//   0       type 0xFE
//   1..3    the block's own address shifted right by 8 (its low byte is 0);
//           in memory bytes 1..4 read as the address (the block cache keeps
//           disk bytes 4..5 in BlockBuffer::entryCount)
//   4..5    entry count, u16
//   6..     entries, entry i at 6 + i x (ks + 5)
//   rest    zero
//
// Key entry, ks + 5 bytes (ks = the key's keySize):
//   0..3    pointer, s32: > 0 the address of a child key block; <= 0 a leaf
//           entry whose record address is -pointer (0 in a keys-only file
//           and in the end-of-file entry of the leaf level)
//   4       the key value's length byte
//   5..     the key value's ks bytes
// So bytes 4.. of an entry have the layout of a key buffer.
//
// A block holds only child pointers (an index block) or only leaf entries (a
// leaf block). On every level the last entry of the rightmost block is the
// end-of-file entry: length byte 0xFF and ks bytes 0xFF.
//
// Key order: the ks key bytes compare as unsigned bytes, first difference
// deciding; when they are all equal, the smaller length byte comes first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/block_buffer.h"

namespace velk::store {
struct FileControl;
}  // namespace velk::store

namespace velk::keyed {

struct KeyTables;

inline constexpr size_t kKeyEntriesOffset = 6;
inline constexpr size_t kEntryPointer = 0;
inline constexpr size_t kEntryValue = 4;  // the length byte, then the key bytes
inline constexpr size_t kEntryOverhead = 5;
inline constexpr int kClassicCapacityLimit = 255;
static_assert(kEntryValue + 1 == kEntryOverhead);
static_assert(kKeyEntriesOffset == store::kBlockHeaderSize);

// The values every tree operation on key k works with.
struct KeyParameters {
  int key = 0;
  int keySize = 0;     // ks
  int bufferSize = 0;  // ks + 1: a key buffer
  int entrySize = 0;   // ks + 5
  int capacity = 0;    // (B - 6) / (ks + 5), at most 255 without the extended format
  uint32_t root = 0;   // the root slot: header bytes 40 + 4k; 0 = empty tree
};

// The parameters of an existing key `key`. Error 80 when the key does not
// exist.
KeyParameters KeyParametersOf(const store::FileControl& file, const KeyTables& tables, int key);

// Compares two key values of key size `keySize` (key buffers: a length byte
// then keySize bytes) in key order: < 0, 0 or > 0.
int CompareKeyValues(const uint8_t* a, const uint8_t* b, int keySize);

// A key block in the block cache, read through ReadKeyBlock (in place from
// the file's map when the cache may serve it so). Valid until the next block
// read of the file.
class KeyBlock {
 public:
  KeyBlock(const store::BlockBuffer& buffer, int entrySize) : buffer_(&buffer), entrySize_(entrySize) {}

  uint32_t address() const { return buffer_->address; }
  int count() const { return buffer_->entryCount; }
  int32_t Pointer(int i) const;
  // The key value of entry i: its length byte, then the key bytes.
  const uint8_t* Value(int i) const { return Entry(i) + kEntryValue; }
  uint8_t Length(int i) const { return Value(i)[0]; }
  // A leaf block: no entries, or a first entry that points at no child.
  bool IsLeaf() const { return count() == 0 || Pointer(0) <= 0; }

 private:
  const uint8_t* Entry(int i) const {
    return buffer_->bytes() + kKeyEntriesOffset + static_cast<size_t>(i) * entrySize_;
  }
  const store::BlockBuffer* buffer_;
  int entrySize_;
};

// Reads key block `address` of the tree of `key`. Errors: 106 when the block
// is not a key block or holds more entries than fit in it; those of ReadBlock
// (105, 107, 117, 104, C-runtime errors).
KeyBlock ReadKeyBlock(store::FileControl& file, const KeyParameters& key, uint32_t address);

// Whether the key value is the end-of-file mark's length byte.
inline bool IsEndValue(const uint8_t* value) { return value[0] == 0xFF; }

}  // namespace velk::keyed
