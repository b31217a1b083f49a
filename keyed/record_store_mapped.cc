// Records in the record blocks of map-based files: finding a block with
// room, packing a record into its slot table, rewriting it in place or
// elsewhere, and taking it out again. The record block layout is in
// keyed/record_image.h and store/slotted_block.h; a stored record is the
// image's K + 3 + length bytes, then, when bit 15 of its length is set, the
// next piece's address (u32 big-endian).
//
// A block "has room" for the space map (entry 0x80) while its free bytes are
// at least fillThreshold and its slot count is below 255; otherwise its entry
// is 0x81. candidateBlock remembers one block with room for the next store.
#include <cstring>
#include <vector>

#include "base/error.h"
#include "keyed/record_image.h"
#include "keyed/record_store.h"
#include "keyed/stored_image.h"
#include "store/block_allocation.h"
#include "store/block_cache.h"
#include "base/coding.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/record_locks.h"
#include "store/slotted_block.h"

namespace velk::keyed {
namespace {

namespace kh = store::keyed_header;

constexpr uint32_t kSegmentStep = 256;  // segment s adds s x 256 to a block address
constexpr int kMissLimit = 8;           // record blocks without room read before a new block
constexpr size_t kSlotEntry = 2;

uint32_t HeaderU32(const store::FileControl& file, size_t offset) {
  return GetU32(file.header.data() + offset);
}
void SetHeaderU32(store::FileControl& file, size_t offset, uint32_t value) {
  PutU32(file.header.data() + offset, value);
  file.headerDirty = true;
}

void MarkDirty(store::FileControl& file, store::BlockBuffer& buffer) {
  buffer.dirty = true;
  file.blocksDirty = true;
}

size_t SlotAt(unsigned slot) { return kRecordSlotBase + kSlotEntry * slot; }

// The slot table of a record block, checked against the block's size.
struct Table {
  unsigned count = 0;
  size_t free = 0;
  size_t recordsStart = 0;  // offset (from byte 6) of the lowest record
};

Table ReadTable(const store::FileControl& file, const uint8_t* block) {
  Table t;
  t.count = block[kRecordSlotCount];
  t.free = GetU16(block + kRecordFreeBytes);
  t.recordsStart = kSlotEntry + kSlotEntry * t.count + t.free;
  if (kRecordSlotBase + t.recordsStart > file.blockSize) RaiseCorruption(kErrRecordUnreadable);
  return t;
}

bool HasRoomFor(const store::FileControl& file, const uint8_t* block, size_t size, bool keepThreshold) {
  const Table t = ReadTable(file, block);
  if (t.count >= static_cast<unsigned>(store::kMaxSlots)) return false;
  if (keepThreshold && t.free < static_cast<size_t>(file.fillThreshold)) return false;
  return t.free >= size + kSlotEntry;
}

bool LacksRoom(const store::FileControl& file, unsigned count, size_t free) {
  return count >= static_cast<unsigned>(store::kMaxSlots) || free < static_cast<size_t>(file.fillThreshold);
}

// The segment number a map-based address carries in its low bits.
uint32_t SegmentOf(const store::FileControl& file, uint64_t address) {
  return static_cast<uint32_t>((((address - kFirstBlockAddress) & 0x7FFFFF00u) % file.blockSize) >> 8);
}

// Where the scan goes from map address `map` (raw, possibly past the end of
// its segment or of the file): the map block to read, or 0 when the scan is
// over. A segment that is full continues in the next one when that is in
// use (the segment of EndOfFile is higher).
uint32_t ScanPlace(const store::FileControl& file, uint64_t map) {
  const uint32_t end = HeaderU32(file, kh::kEndOfFile);
  const uint32_t lastSegment = SegmentOf(file, end);
  // Each turn moves to a higher segment, so this ends within B / 256 turns.
  for (;;) {
    if (map < kFirstBlockAddress || map > 0xFFFFFFFFu) return 0;
    const uint32_t segment = SegmentOf(file, map);
    if (segment > lastSegment) return 0;
    if (file.segmentSize != 0 && map >= file.segmentSize) {
      if (segment >= lastSegment) return 0;
      map = kFirstBlockAddress + uint64_t{segment + 1} * kSegmentStep;
      continue;
    }
    if (segment == lastSegment && map >= end) return 0;
    return static_cast<uint32_t>(map);
  }
}

// The map block after `map`'s group, as SpaceChain names it.
uint32_t NextMap(const store::FileControl& file, uint32_t map) {
  const uint64_t next = map + uint64_t(uint32_t(file.mapEntries)) * file.blockSize;
  const uint32_t place = ScanPlace(file, next);
  if (place != 0) return place;
  // Past the last group: the map that growth would append next.
  return next > 0xFFFFFFFFu ? map : static_cast<uint32_t>(next);
}

// A record block with room for a stored size `size` (with its slot entry),
// or null: the candidate block first, then the record blocks of the space
// maps from SpaceChain on, until kMissLimit of them had no room.
store::BlockBuffer* FindRoom(store::FileControl& file, size_t size) {
  const uint32_t candidate = file.candidateBlock;
  if (candidate != 0 && (file.segmentSize == 0 || candidate < file.segmentSize)) {
    store::BlockBuffer& b = store::ReadBlock(file, candidate, store::kWantAnyType);
    if (b.data[0] == store::kBlockRecords && HasRoomFor(file, b.data.data(), size, true)) return &b;
  }
  const uint32_t chain = HeaderU32(file, kh::kSpaceChain);
  uint32_t map = ScanPlace(file, chain != 0 ? chain : kFirstBlockAddress);
  int misses = 0;
  while (map != 0) {
    std::vector<uint8_t> entries;
    {
      const store::BlockBuffer& m = store::ReadBlock(file, map, store::kBlockSpaceMap);
      const auto first = m.data.begin() + static_cast<long>(store::kBlockHeaderSize);
      entries.assign(first, first + file.mapEntries);
    }
    bool missed = false;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i] != store::kMapRecordsWithRoom) continue;
      const uint64_t address = map + uint64_t{i} * file.blockSize;
      if (address == candidate || address > 0xFFFFFFFFu) continue;
      store::BlockBuffer& b = store::ReadBlock(file, static_cast<uint32_t>(address), store::kBlockRecords);
      if (HasRoomFor(file, b.data.data(), size, false)) return &b;
      missed = true;
      if (++misses >= kMissLimit) return nullptr;
    }
    const uint32_t next = NextMap(file, map);
    if (!missed && next != map) SetHeaderU32(file, kh::kSpaceChain, next);
    map = next != map ? ScanPlace(file, next) : 0;
  }
  return nullptr;
}

// The bytes stored for `image`: its prefix and data with the length field's
// bit 15 telling whether `continuation` follows.
std::vector<uint8_t> StoredBytes(const store::FileControl& file, const uint8_t* image) {
  const size_t z = ImageStoredSize(file, image);
  const uint32_t k = OutsideKeyLength(file);
  const uint32_t length = ImageDataLength(file, image);
  std::vector<uint8_t> bytes(image, image + z);
  if (file.continuation == 0) {
    PutU16(bytes.data() + k + 1, static_cast<uint16_t>(length));
  } else {
    PutU16(bytes.data() + k + 1, static_cast<uint16_t>(length | kContinued));
    bytes.resize(z + kContinuationSize);
    PutU32(bytes.data() + z, file.continuation);
  }
  return bytes;
}

// A stored record found through its address, with every field checked that
// a rewrite or a free relies on.
struct StoredRecord {
  store::BlockBuffer* buffer = nullptr;
  unsigned slot = 0;
  Table table;
  size_t offset = 0;  // from byte 6
  size_t size = 0;    // stored size, with the continuation address
};

StoredRecord FindStoredRecord(store::FileControl& file, store::Channel& channel, uint32_t address) {
  StoredRecord r;
  r.slot = address & kSlotMask;
  if (r.slot == 0) RaiseCorruption(kErrPhysicalAddress);
  store::LockRecord(file, channel, address);
  r.buffer = &store::ReadBlock(file, address & ~kSlotMask, store::kBlockRecords);
  const uint8_t* block = r.buffer->data.data();
  const size_t b = file.blockSize;
  r.table = ReadTable(file, block);
  if (r.slot > r.table.count) RaiseCorruption(kErrPhysicalAddress);
  const int offset = GetS16(block + SlotAt(r.slot));
  if (offset <= 0 || static_cast<size_t>(offset) > b - kRecordSlotBase) RaiseCorruption(kErrVariableOffset);
  r.offset = static_cast<size_t>(offset);
  const uint32_t k = OutsideKeyLength(file);
  if (r.offset < r.table.recordsStart || kRecordSlotBase + r.offset + k + kImagePrefix > b) {
    RaiseCorruption(kErrRecordUnreadable);
  }
  const uint16_t raw = GetU16(block + kRecordSlotBase + r.offset + k + 1);
  r.size = k + kImagePrefix + (raw & kLengthBits) + ((raw & kContinued) ? kContinuationSize : 0);
  // The record ends where the next one above it begins (or the block ends):
  // moving or freeing more bytes would damage a neighbour, fewer would move
  // part of one.
  size_t limit = b - kRecordSlotBase;
  for (unsigned s = 1; s <= r.table.count; ++s) {
    const int other = GetS16(block + SlotAt(s));
    if (s != r.slot && other > offset && static_cast<size_t>(other) < limit) limit = static_cast<size_t>(other);
  }
  if (r.offset + r.size != limit) RaiseCorruption(kErrRecordUnreadable);
  // A rewrite or a removal moves the records between the lowest one and this
  // one: every record must lie where the free count says the records start.
  store::CheckSlotsInRecordArea(block, b, r.table.count, kRecordSlotBase + r.table.recordsStart);
  return r;
}

}  // namespace

uint32_t StoreNewMapped(store::FileControl& file, store::Channel& /*channel*/, const uint8_t* image) {
  const std::vector<uint8_t> record = StoredBytes(file, image);
  const size_t b = file.blockSize;
  // Not even an empty block would hold it.
  if (kRecordSlotBase + kSlotEntry + record.size() + kSlotEntry > b) RaiseCorruption(kErrRecordLength);

  store::BlockBuffer* target = FindRoom(file, record.size());
  if (target == nullptr) {
    target = &store::AllocateBlock(file, store::kBlockRecords);
    store::InitSlottedBlock(target->data.data(), b);
  }
  uint8_t* block = target->data.data();
  const int slot = store::InsertIntoSlottedBlock(block, b, record.data(), record.size());
  MarkDirty(file, *target);
  const uint32_t blockAddress = target->address;
  const Table t = ReadTable(file, block);
  if (LacksRoom(file, t.count, t.free)) {
    store::SetMapEntry(file, blockAddress, store::kMapRecordsFull);
    file.candidateBlock = 0;
  } else {
    file.candidateBlock = blockAddress;
  }
  const uint32_t address = blockAddress | static_cast<uint32_t>(slot);
  ForgetLoadedAt(file, address);
  return address;
}

uint32_t RewriteMapped(store::FileControl& file, store::Channel& channel, uint32_t address,
                       const uint8_t* image) {
  const std::vector<uint8_t> record = StoredBytes(file, image);
  StoredRecord r = FindStoredRecord(file, channel, address);
  const int64_t l = static_cast<int64_t>(record.size());
  const int64_t o = static_cast<int64_t>(r.size);
  const int64_t g = static_cast<int64_t>(r.table.free);
  const int64_t t = l - o;
  if (g < t) {
    // It cannot stay in this block. The new image is stored before the old
    // one is freed, so that a file that cannot grow (error 16) keeps the
    // record as it was.
    const uint32_t moved = StoreNewMapped(file, channel, image);
    FreeMappedSlot(file, channel, address);
    return moved;
  }

  uint8_t* block = r.buffer->data.data();
  uint8_t* base = block + kRecordSlotBase;
  ForgetLoadedAt(file, address);
  if (t == 0) {
    std::memcpy(base + r.offset, record.data(), record.size());
    MarkDirty(file, *r.buffer);
    return address;
  }
  // Close the old record's space by moving the records below it up, then put
  // the new one directly below them.
  const size_t u = r.table.recordsStart;
  std::memmove(base + u + r.size, base + u, r.offset - u);
  std::memset(base + u, 0, r.size);
  const size_t fresh = u + r.size - record.size();
  std::memcpy(base + fresh, record.data(), record.size());
  for (unsigned s = 1; s <= r.table.count; ++s) {
    const size_t other = GetU16(block + SlotAt(s));
    if (s == r.slot) {
      PutU16(block + SlotAt(s), static_cast<uint16_t>(fresh));
    } else if (other != 0 && other < r.offset) {
      PutU16(block + SlotAt(s), static_cast<uint16_t>(other + r.size));
    }
  }
  const size_t free = static_cast<size_t>(g - t);
  PutU16(block + kRecordFreeBytes, static_cast<uint16_t>(free));
  MarkDirty(file, *r.buffer);

  if (r.table.count >= static_cast<unsigned>(store::kMaxSlots)) return address;
  const uint32_t blockAddress = r.buffer->address;
  const size_t threshold = static_cast<size_t>(file.fillThreshold);
  if (free < threshold) {
    if (static_cast<size_t>(g) >= threshold) store::SetMapEntry(file, blockAddress, store::kMapRecordsFull);
    if (file.candidateBlock == blockAddress) file.candidateBlock = 0;
  } else {
    if (static_cast<size_t>(g) < threshold) store::SetMapEntry(file, blockAddress, store::kMapRecordsWithRoom);
    file.candidateBlock = blockAddress;
  }
  return address;
}

void FreeMappedSlot(store::FileControl& file, store::Channel& channel, uint32_t address) {
  StoredRecord r = FindStoredRecord(file, channel, address);
  const bool wasFull = LacksRoom(file, r.table.count, r.table.free);
  uint8_t* block = r.buffer->data.data();
  const int left = store::RemoveFromSlottedBlock(block, file.blockSize, r.slot, kRecordSlotBase + r.offset, r.size);
  ForgetLoadedAt(file, address);
  const uint32_t blockAddress = r.buffer->address;
  if (left == 0) {
    store::ReleaseBlock(file, *r.buffer);
    if (file.candidateBlock == blockAddress) file.candidateBlock = 0;
    return;
  }
  MarkDirty(file, *r.buffer);
  if (!wasFull) {
    file.candidateBlock = blockAddress;
  } else if (GetU16(block + kRecordFreeBytes) >= static_cast<size_t>(file.fillThreshold)) {
    store::SetMapEntry(file, blockAddress, store::kMapRecordsWithRoom);
    file.candidateBlock = blockAddress;
  }
}

}  // namespace velk::keyed
