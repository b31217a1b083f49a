#include "store/block_allocation.h"

#include <algorithm>

#include "base/error.h"
#include "platform/platform.h"
#include "store/block_cache.h"
#include "base/coding.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/rollback_journal.h"
#include "store/segment_files.h"
#include "store/library_settings.h"
#include "store/update_protocol.h"

namespace velk::store {
namespace {

namespace kh = keyed_header;

constexpr size_t kMapFirstEntry = kBlockHeaderSize;  // entry i at byte 6 + i
constexpr size_t kFreeNext = kBlockHeaderSize;       // fixed-record free block: bytes 6..9
constexpr uint32_t kFirstBlock = 512;
constexpr uint32_t kSegmentStep = 256;               // segment s adds s x 256 to an address

bool MapBased(const FileControl& file) { return file.fileFlags & kh::kMapBased; }

uint32_t HeaderU32(const FileControl& file, size_t offset) { return GetU32(file.header.data() + offset); }
void SetHeaderU32(FileControl& file, size_t offset, uint32_t value) {
  PutU32(file.header.data() + offset, value);
  file.headerDirty = true;
}

// Makes the image a clean block of `type`: its address, and zero after byte 4.
void ResetImage(BlockBuffer& b, uint8_t type) {
  std::fill(b.data.begin() + kBlockCountOffset, b.data.end(), 0);
  b.data[kBlockTypeOffset] = type;
  PutU32(b.data.data() + kBlockAddressOffset, b.address);
  b.entryCount = 0;
}

void MarkDirty(FileControl& file, BlockBuffer& b) {
  b.dirty = true;
  file.blocksDirty = true;
}

// The first free entry of the map in `map`, or -1 when its group is full.
int FirstFreeEntry(const FileControl& file, const BlockBuffer& map) {
  const auto begin = map.data.begin() + kMapFirstEntry;
  const auto end = begin + file.mapEntries;
  const auto found = std::find(begin, end, kMapFree);
  return found == end ? -1 : static_cast<int>(found - begin);
}

// The segment number that a map-based address carries in its low bits.
uint32_t SegmentOf(uint32_t address, uint32_t blockSize) {
  return (((address - kFirstBlock) & 0x7FFFFF00u) % blockSize) >> 8;
}

// Appends a space-map block at `address`, which must be EndOfFile.
void AppendMapBlock(FileControl& file, uint32_t address) {
  BlockBuffer& map = ReadBlock(file, address, kWantFreshBlock);
  ResetImage(map, kBlockSpaceMap);
  MarkDirty(file, map);
  SetMapEntry(file, address, kBlockSpaceMap);
}

// The first map block of the segment after the one that `map` (a full map
// block at the end of its segment) belongs to, creating the segment when it
// does not exist yet.
uint32_t NextSegmentMap(FileControl& file, uint32_t map, bool* created) {
  uint8_t* h = file.header.data();
  const uint32_t size = file.blockSize;
  *created = false;
  if (h[kh::kSegmentCount] == 0 && LibraryOption(kOptionSegmentMegabytes) == 0) {
    // Without segment files, only a file whose key blocks can address more
    // than 2 GiB may go on, as one large file.
    if (!(file.flags & kFlagExtendedFormat)) RaiseError(kErrDiscFull);
    h[kh::kSegmentCount] = 255;
    file.headerDirty = true;
  }
  const uint32_t last = SegmentOf(HeaderU32(file, kh::kEndOfFile), size);
  const uint32_t next = SegmentOf(map, size) + 1;
  const uint32_t first = kFirstBlock + next * kSegmentStep;
  if (next <= last) return first;  // made earlier; its maps are searched in turn
  if (next * kSegmentStep >= size) RaiseError(kErrDiscFull);
  if (h[kh::kSegmentCount] != 255) {
    // Segment files are numbered 1..123 (the descriptor table's size).
    if (next >= static_cast<uint32_t>(kSegmentSlots)) RaiseError(kErrDiscFull);
    if (OpenSegment(file, static_cast<int>(next)) < 0) RaiseError(kErrInvalidSegment);
  }
  SetHeaderU32(file, kh::kEndOfFile, first);
  *created = true;
  return first;
}

BlockBuffer& AllocateMapped(FileControl& file, uint8_t type) {
  const uint32_t size = file.blockSize;
  const uint64_t group = uint64_t(uint32_t(file.mapEntries)) * size;
  const uint32_t hint = HeaderU32(file, kh::kFreeChain);
  uint32_t map = hint != 0 ? hint : kFirstBlock;
  int entry = FirstFreeEntry(file, ReadBlock(file, map, kBlockSpaceMap));
  while (entry < 0) {
    const uint64_t next = map + group;
    bool append;
    if (file.segmentSize != 0 && next >= file.segmentSize) {
      map = NextSegmentMap(file, map, &append);
    } else {
      if (next > 0xFFFFFFFFu) RaiseError(kErrDiscFull);  // no address reaches it
      map = static_cast<uint32_t>(next);
      append = false;
    }
    if (append || map == HeaderU32(file, kh::kEndOfFile)) AppendMapBlock(file, map);
    entry = FirstFreeEntry(file, ReadBlock(file, map, kBlockSpaceMap));
  }
  if (map != hint) SetHeaderU32(file, kh::kFreeChain, map);

  const uint32_t address = map + static_cast<uint32_t>(entry) * size;
  BlockBuffer& b = ReadBlock(file, address, kWantFreshBlock);
  ResetImage(b, type);
  MarkDirty(file, b);
  SetMapEntry(file, address, type);
  // SetMapEntry may have reused another buffer; this one holds the newest
  // use stamp and is still the block's, but the caller gets it fresh.
  return ReadBlock(file, address, kWantAnyType);
}

// Writes the 5-byte head of a deleted-record slot at `offset`.
void WriteDeletedSlot(FileControl& file, uint32_t offset, uint32_t previousHead) {
  uint8_t slot[5];
  slot[0] = 0xFF;
  PutU32(slot + 1, static_cast<uint32_t>(-static_cast<int64_t>(previousHead)));
  PrepareOverwrite(file, 0, file.descriptor, offset, sizeof slot);
  const int64_t count = platform::WriteAt(file.descriptor, slot, sizeof slot, offset);
  if (count < 0) RaiseErrno(static_cast<int>(-count));
  if (count != static_cast<int64_t>(sizeof slot)) RaiseError(kErrDataWrite);
}

BlockBuffer& AllocateFixed(FileControl& file, uint8_t type) {
  file.headerDirty = true;
  const uint32_t size = file.blockSize;
  const uint32_t head = HeaderU32(file, kh::kFreeChain);
  if (head != 0) {
    BlockBuffer& b = ReadBlock(file, head, kWantFreshBlock);
    const uint32_t next = GetU32(b.data.data() + kFreeNext);
    const uint64_t end = HeaderU32(file, kh::kEndOfFile);
    // A link that names no block of the file would hand out the same bytes
    // twice or read outside the file.
    if (next != 0 && (next == head || next < kFirstBlock || next % 512 != 0 || uint64_t{next} + size > end)) {
      RaiseCorruption(kErrBadKeyBlockHeader);
    }
    SetHeaderU32(file, kh::kFreeChain, next);
    ResetImage(b, type);
    MarkDirty(file, b);
    return b;
  }

  uint64_t end = HeaderU32(file, kh::kEndOfFile);
  const uint64_t block = (end + 511) & ~uint64_t{511};
  if (block > kFixedFileLimit) RaiseError(kErrDiscFull);
  SetHeaderU32(file, kh::kEndOfFile, static_cast<uint32_t>(block));
  // The gap in front of the block becomes deleted-record slots.
  const uint64_t slot = static_cast<uint64_t>(std::max(file.storedRecordSize, 5));
  while (end + slot <= block) {
    WriteDeletedSlot(file, static_cast<uint32_t>(end), HeaderU32(file, kh::kSpaceChain));
    SetHeaderU32(file, kh::kSpaceChain, static_cast<uint32_t>(end));
    end += slot;
  }
  BlockBuffer& b = ReadBlock(file, static_cast<uint32_t>(block), kWantFreshBlock);
  ResetImage(b, type);
  MarkDirty(file, b);
  return b;
}

}  // namespace

BlockBuffer& AllocateBlock(FileControl& file, uint8_t type) {
  return MapBased(file) ? AllocateMapped(file, type) : AllocateFixed(file, type);
}

void ReleaseBlock(FileControl& file, BlockBuffer& buffer) {
  const uint32_t address = buffer.address;
  ResetImage(buffer, kBlockFree);
  MarkDirty(file, buffer);
  if (MapBased(file)) {
    SetMapEntry(file, address, kMapFree);
    return;
  }
  PutU32(buffer.data.data() + kFreeNext, HeaderU32(file, kh::kFreeChain));
  SetHeaderU32(file, kh::kFreeChain, address);
}

void SetMapEntry(FileControl& file, uint32_t address, uint8_t type) {
  if (address < kFirstBlock) RaiseError(kErrInternal);
  const uint32_t size = file.blockSize;
  const uint32_t entries = static_cast<uint32_t>(file.mapEntries);
  const uint32_t d = address - kFirstBlock;
  const uint32_t index = d / size;  // block index within its segment
  const uint32_t rest = d % size;   // the segment bits (and a record slot)
  const uint32_t map = (index / entries) * entries * size + (rest & 0x7FFFFF00u) + kFirstBlock;
  const uint32_t entry = index % entries;

  BlockBuffer& b = ReadBlock(file, map, kBlockSpaceMap);
  uint8_t& slot = b.data[kMapFirstEntry + entry];
  if (slot == type) return;
  slot = type;
  MarkDirty(file, b);

  const uint32_t ordinal = AddressOrdinal(file, map);
  auto moveBack = [&](size_t field) {
    const uint32_t current = HeaderU32(file, field);
    if (current == 0 || AddressOrdinal(file, current) > ordinal) SetHeaderU32(file, field, map);
  };
  if (type == kMapFree) moveBack(kh::kFreeChain);
  if (type == kMapFree || type == kMapRecordsWithRoom) moveBack(kh::kSpaceChain);
}

uint32_t AddressOrdinal(FileControl& file, uint32_t address) {
  BeginUpdate(file);
  if (file.header[kh::kSegmentCount] == 0) return address;
  const uint32_t d = address - kFirstBlock;
  return (d >> 8) | (((d % file.blockSize) & ~0xFFu) << 16);
}

}  // namespace velk::store
