#include "keyed/write_room.h"

#include <algorithm>

#include "base/error.h"
#include "keyed/key_block.h"
#include "keyed/record_image.h"
#include "store/block_allocation.h"
#include "store/block_cache.h"
#include "base/coding.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/library_settings.h"

namespace velk::keyed {
namespace {

namespace kh = store::keyed_header;

constexpr uint64_t kAlign = 512;
constexpr size_t kFreeLink = 6;  // a free block of a fixed-record file: bytes 6..9 the next

uint32_t HeaderU32(const store::FileControl& file, size_t offset) {
  return GetU32(file.header.data() + offset);
}

int EntriesNeeded(const RoomNeed& need) {
  int n = 0;
  for (int k = 0; k < kMaxKeys; ++k) n += need.keyEntries[k];
  return n;
}

// The number of levels of key k's tree (0 for an empty tree), along its
// leftmost blocks.
int TreeDepth(EngineCall& call, int k) {
  const KeyParameters key = KeyParametersOf(call.file, call.tables, k);
  uint32_t b = key.root;
  int depth = 0;
  while (b != 0 && depth < kMaxDepth) {
    KeyBlock block = ReadKeyBlock(call.file, key, b);
    ++depth;
    if (block.count() == 0 || block.Pointer(0) <= 0) break;
    b = static_cast<uint32_t>(block.Pointer(0));
  }
  return depth;
}

// Blocks the key insertions may take: every level split and a new root.
int KeyBlocksNeeded(EngineCall& call, const RoomNeed& need) {
  int n = 0;
  for (int k = 0; k < call.tables.keyCount && k < kMaxKeys; ++k) {
    if (need.keyEntries[k] > 0) n += need.keyEntries[k] * (TreeDepth(call, k) + 1);
  }
  return n;
}

// Free blocks on the free chain of a fixed-record file, counted up to
// `enough`; the walk stops at a link that names no block of the file.
int FreeChainBlocks(store::FileControl& file, int enough) {
  const uint64_t end = HeaderU32(file, kh::kEndOfFile);
  uint32_t at = HeaderU32(file, kh::kFreeChain);
  int n = 0;
  while (at != 0 && n < enough) {
    if (at < kFirstBlockAddress || at % kAlign != 0 || uint64_t{at} + file.blockSize > end) break;
    const store::BlockBuffer& block = store::ReadBlock(file, at, store::kWantAnyType);
    if (block.data[store::kBlockTypeOffset] != store::kBlockFree) break;
    ++n;
    const uint32_t next = GetU32(block.data.data() + kFreeLink);
    if (next == at) break;
    at = next;
  }
  return n;
}

void RequireFixedRoom(EngineCall& call, const RoomNeed& need) {
  store::FileControl& file = call.file;
  const uint64_t limit = store::kFixedFileLimit;
  const uint64_t b = file.blockSize;
  const uint64_t p = StoredRecordSize(file);
  uint64_t end = HeaderU32(file, kh::kEndOfFile);
  // Far from the limit nothing needs counting.
  const uint64_t worstBlocks = uint64_t(EntriesNeeded(need)) * (kMaxDepth + 1) + 1;
  if (end + worstBlocks * (b + kAlign) + 2 * p + kAlign <= limit) return;

  const int blocks = KeyBlocksNeeded(call, need);
  int free = FreeChainBlocks(file, blocks + 1);
  auto grow = [&] {
    const uint64_t block = (end + kAlign - 1) & ~(kAlign - 1);
    if (block > limit) RaiseError(kErrDiscFull);
    end = block + b;
  };
  if (need.fixedSlot && HeaderU32(file, kh::kSpaceChain) == 0) {
    // The store takes a key block and gives it back before the second
    // record's slot; taken by growth, it is free afterwards.
    if (file.recordCount == 1 && free == 0) {
      grow();
      ++free;
    }
    const uint64_t first = kFirstBlockAddress + b;
    const uint64_t slot = end <= first ? first : first + p * ((end - first + p - 1) / p);
    if (slot + p > limit) RaiseError(kErrDiscFull);
    end = slot + p;
  }
  for (int i = free; i < blocks; ++i) grow();
}

void RequireMappedRoom(EngineCall& call, const RoomNeed& need) {
  store::FileControl& file = call.file;
  // A file that may go on in further segments is not limited here.
  if (file.header[kh::kSegmentCount] != 0 || store::LibraryOption(store::kOptionSegmentMegabytes) != 0 ||
      (file.flags & store::kFlagExtendedFormat)) {
    return;
  }
  const uint64_t limit = file.segmentSize;
  const uint64_t b = file.blockSize;
  const uint64_t group = uint64_t(uint32_t(std::max(file.mapEntries, 0))) * b;
  if (limit == 0 || group == 0) return;
  const uint64_t end = HeaderU32(file, kh::kEndOfFile);
  // Block places from the end of the file to the end of the segment, less
  // those of the space maps that new groups begin with.
  uint64_t growth = 0;
  if (end < limit) {
    const uint64_t places = (limit - end + b - 1) / b;
    const uint64_t firstMap = end <= kFirstBlockAddress ? 0 : (end - kFirstBlockAddress + group - 1) / group;
    const uint64_t lastMap = (limit - kFirstBlockAddress - 1) / group;
    const uint64_t maps = lastMap >= firstMap ? lastMap - firstMap + 1 : 0;
    growth = places > maps ? places - maps : 0;
  }
  const uint64_t worst = uint64_t(EntriesNeeded(need)) * (kMaxDepth + 1) + uint64_t(need.recordImages);
  if (growth >= worst) return;

  const uint64_t wanted = uint64_t(KeyBlocksNeeded(call, need)) + uint64_t(need.recordImages);
  uint64_t have = growth;
  for (uint64_t map = kFirstBlockAddress; map < end && have < wanted; map += group) {
    const store::BlockBuffer& block = store::ReadBlock(file, static_cast<uint32_t>(map), store::kBlockSpaceMap);
    for (int32_t i = 0; i < file.mapEntries && have < wanted; ++i) {
      if (map + uint64_t(i) * b >= end) break;
      if (block.data[store::kBlockHeaderSize + static_cast<size_t>(i)] == store::kMapFree) ++have;
    }
  }
  if (have < wanted) RaiseError(kErrDiscFull);
}

}  // namespace

void RequireRoom(EngineCall& call, const RoomNeed& need) {
  if (IsMapBased(call.file)) {
    RequireMappedRoom(call, need);
  } else {
    RequireFixedRoom(call, need);
  }
}

}  // namespace velk::keyed
