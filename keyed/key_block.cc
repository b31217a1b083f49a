#include "keyed/key_block.h"

#include <cstring>

#include "base/error.h"
#include "keyed/key_definition.h"
#include "store/block_cache.h"
#include "base/coding.h"
#include "store/file_control.h"
#include "store/file_header.h"

namespace velk::keyed {
namespace {

// The entries that physically fit in a block; with the extended format this
// is the capacity, otherwise the capacity is also limited to 255.
int EntriesThatFit(const store::FileControl& file, int entrySize) {
  return (static_cast<int>(file.blockSize) - static_cast<int>(kKeyEntriesOffset)) / entrySize;
}

}  // namespace

KeyParameters KeyParametersOf(const store::FileControl& file, const KeyTables& tables, int key) {
  if (!KeyExists(tables, key)) RaiseError(kErrInvalidKeyDefinition);
  KeyParameters p;
  p.key = key;
  p.keySize = tables.keys[key].keySize;
  p.bufferSize = p.keySize + 1;
  p.entrySize = p.keySize + static_cast<int>(kEntryOverhead);
  p.capacity = EntriesThatFit(file, p.entrySize);
  if (!(file.flags & store::kFlagExtendedFormat) && p.capacity > kClassicCapacityLimit) {
    p.capacity = kClassicCapacityLimit;
  }
  p.root = GetU32(file.header.data() + store::keyed_header::kKeyRoots + 4 * key);
  return p;
}

int CompareKeyValues(const uint8_t* a, const uint8_t* b, int keySize) {
  int bytes = std::memcmp(a + 1, b + 1, static_cast<size_t>(keySize));
  if (bytes != 0) return bytes;
  return static_cast<int>(a[0]) - static_cast<int>(b[0]);
}

int32_t KeyBlock::Pointer(int i) const { return GetS32(Entry(i) + kEntryPointer); }

KeyBlock ReadKeyBlock(store::FileControl& file, const KeyParameters& key, uint32_t address) {
  const store::BlockBuffer& buffer = store::ViewBlock(file, address, store::kBlockKey);
  // The entry count comes from disk: a count the block cannot hold would
  // make every entry access run past the block. A count above 255 switches
  // the file to the extended format as it is read, so the physical limit is
  // the one to check.
  if (buffer.entryCount > EntriesThatFit(file, key.entrySize)) RaiseCorruption(kErrBadKeyBlockHeader);
  return KeyBlock(buffer, key.entrySize);
}

}  // namespace velk::keyed
