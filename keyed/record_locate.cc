#include "keyed/record_locate.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "keyed/key_ordinals.h"
#include "keyed/key_search.h"
#include "keyed/key_steps.h"
#include "keyed/key_value.h"
#include "keyed/record_image.h"
#include "keyed/record_load.h"
#include "platform/platform.h"
#include "store/block_address.h"
#include "store/block_cache.h"
#include "base/coding.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/record_locks.h"

namespace velk::keyed {
namespace {

namespace kh = store::keyed_header;

constexpr uint32_t kProbeStep = 512;
constexpr uint8_t kFreeBlock = 0x00;

uint32_t EndOfFile(const store::FileControl& file) { return GetU32(file.header.data() + kh::kEndOfFile); }

int LocateByKey(EngineCall& call, int k) {
  KeyPositionTable& t = call.keys();
  const int keySize = call.tables.keys[k].keySize;
  const int limit = KeyHasSuffix(call.tables, k) ? keySize - 4 : keySize;
  if (t.searchKey[0] > limit) RaiseError(kErrStringLength);
  NormaliseKey(call.tables, k, std::span<uint8_t>(t.searchKey, static_cast<size_t>(keySize) + 1));
  if (KeyHasSuffix(call.tables, k) || call.verb == kVerbReadLock) {
    return FindKeyExact(call, k, t.searchKey);
  }
  if (CurrentKeyShortcut(call, t.searchKey) == 0) return 0;
  return FindKey(call, k, t.searchKey, false);
}

std::span<const uint8_t> LoadedImage(const EngineCall& call) {
  if (call.file.loadedImage == nullptr) return {};
  return {call.file.loadedImage, call.fileState.image.size()};
}

// The segment a map-based address lies in, and its place inside it.
store::BlockPlace PlaceOf(const store::FileControl& file, uint32_t address) {
  return store::DecodeBlockAddress(address, file.blockSize, true);
}

// Whether a map-based record number names a place beyond the file: in a
// segment the file does not have, or at or after its end. Every record
// number names some address, most of them in no block that exists.
bool MapSlotBeyondFile(const store::FileControl& file, uint32_t address) {
  const store::BlockPlace place = PlaceOf(file, address);
  const store::BlockPlace end = PlaceOf(file, EndOfFile(file));
  if (file.header[kh::kSegmentCount] != 255 && place.segment > file.header[kh::kSegmentCount]) return true;
  return place.segment > end.segment || (place.segment == end.segment && place.inSegment >= end.inSegment);
}

// Whether the fixed-record slot at `address` holds no record at all: it
// does not end within the file's end, or a block (a free, directory or key
// block: its type and its own address at a multiple of 512) overlaps it. The
// slot grid runs on under the blocks, so a record number can name bytes of
// a key block, which would otherwise read as a record of a few garbage
// bytes. The same rule as the storage-order scan's decides what a block is.
bool FixedSlotHoldsNoRecord(EngineCall& call, uint32_t address) {
  const store::FileControl& file = call.file;
  const uint64_t p = StoredRecordSize(file);
  const uint64_t b = file.blockSize;
  if (address + p > EndOfFile(file)) return true;
  // Blocks that overlap [address, address + p) start in (address - b, address + p).
  const uint64_t first = std::max<uint64_t>(kFirstBlockAddress, (address + kProbeStep - b) / kProbeStep * kProbeStep);
  const uint64_t last = (address + p - 1) / kProbeStep * kProbeStep;
  if (first > last) return false;
  std::vector<uint8_t> bytes(last - first + 5);
  const int64_t count = platform::ReadAt(file.descriptor, bytes.data(), bytes.size(), first);
  if (count < 0) RaiseErrno(static_cast<int>(-count));
  for (uint64_t at = first; at <= last; at += kProbeStep) {
    const size_t i = at - first;
    if (i + 5 > static_cast<size_t>(count)) break;
    const uint8_t type = bytes[i];
    if ((type == kFreeBlock || type == store::kBlockDirectory || type == store::kBlockKey) &&
        GetU32(bytes.data() + i + 1) == at) {
      return true;
    }
  }
  return false;
}

int LocateByIndex(EngineCall& call, int k) {
  const uint64_t address = AddressOfRecordNumber(call.file, call.recordIndex);
  // Addresses are below 2^31; a number beyond names no record.
  if (address > 0x7FFFFFFF) return kErrNotFound;
  // A keys-only file has keys but no records to name.
  if (call.file.recordLength == 0) return kErrNotFound;
  const uint32_t a = static_cast<uint32_t>(address);
  if (AddressHoldsNoRecord(call, a)) return kErrNotFound;
  if (int r = LoadRecord(call, a); r != 0) return r;
  if (!IsLiveRecord(call.file, call.file.loadedImage)) return kErrNotFound;
  KeyPositionTable& t = call.keys();
  BuildKey(call.tables, call.Format(), k, LoadedImage(call), a, false,
           std::span<uint8_t>(t.foundKey, call.tables.keys[k].keySize + 1u));
  t.foundRecord = a;
  t.foundBlock = 0;
  t.foundKeyNumber = static_cast<uint8_t>(k);
  call.mode = LocateMode::kKey;
  return 0;
}

int LocateInStorageOrder(EngineCall& call) {
  KeyPositionTable& t = call.keys();
  uint32_t after = t.currentRecord;
  for (;;) {
    const std::optional<uint32_t> next =
        IsMapBased(call.file) ? NextStoredSlot(call, after) : NextStoredSlotFixed(call, after);
    if (!next) return kErrEndOfFile;
    // A freed slot is the normal gap between records, not a failure of the
    // scan; damage raised by the load ends it.
    const int r = LoadRecord(call, *next);
    if (r == 0 && (call.file.recordLength == 0 || IsLiveRecord(call.file, call.file.loadedImage))) {
      t.foundRecord = *next;
      break;
    }
    after = *next;
  }
  t.foundBlock = 0;
  std::fill_n(t.foundKey, call.LargestKeyBuffer(), uint8_t{0});
  return 0;
}

}  // namespace

bool AddressHoldsNoRecord(EngineCall& call, uint32_t address) {
  return IsMapBased(call.file) ? MapSlotBeyondFile(call.file, address) : FixedSlotHoldsNoRecord(call, address);
}

int LocateRecord(EngineCall& call, int k) {
  switch (call.mode) {
    case LocateMode::kKey:
      return LocateByKey(call, k);
    case LocateMode::kIndex:
      return LocateByIndex(call, k);
    case LocateMode::kOrdinal:
      return EntryAtOrdinal(call, k, int64_t{call.recordNumber} - 1);
    case LocateMode::kSequential:
      break;
  }
  if (k == kStorageOrder) return LocateInStorageOrder(call);
  if (NextEntry(call, k, PositionOf(call.keys(), k)) == 0) return 0;
  if (call.channel.lockLength != 0) store::UnlockRecord(call.file, call.channel);
  return kErrEndOfFile;
}

std::optional<uint32_t> NextStoredSlot(EngineCall& call, uint32_t after) {
  store::FileControl& file = call.file;
  const uint32_t endOfFile = EndOfFile(file);
  const uint32_t b = file.blockSize;
  if (b < 1024 || b % 256 != 0) RaiseError(kErrInternal);
  uint32_t block, slot;
  if (after == 0) {
    if (endOfFile <= kFirstBlockAddress) return std::nullopt;
    block = kFirstBlockAddress;
    slot = 1;
  } else {
    block = after & ~kSlotMask;
    slot = (after & kSlotMask) + 1;
  }
  const store::BlockPlace end = PlaceOf(file, endOfFile);
  // Each round moves on by one block within a segment or to a higher
  // segment, and stops at the end of the file: the walk is finite.
  for (;;) {
    const store::BlockPlace place = PlaceOf(file, block);
    if (place.segment < end.segment &&
        (file.segmentSize == 0 || place.inSegment >= file.segmentSize)) {
      block = kFirstBlockAddress + 256 * (place.segment + 1);
      slot = 1;
      continue;
    }
    if (place.segment > end.segment || (place.segment == end.segment && place.inSegment >= end.inSegment)) {
      return std::nullopt;
    }
    const store::BlockBuffer* buffer = nullptr;
    try {
      buffer = &store::ViewBlock(file, block, store::kWantAnyType);
    } catch (const Error&) {
      buffer = nullptr;  // a block that cannot be read holds no records
    }
    if (buffer != nullptr && buffer->bytes()[store::kBlockTypeOffset] == store::kBlockRecords) {
      const uint8_t* data = buffer->bytes();
      const uint32_t count = data[kRecordSlotCount];
      for (uint32_t s = slot; s <= count; ++s) {
        if (GetU16(data + kRecordSlotBase + 2 * s) != 0) return block | s;
      }
    }
    block += b;
    slot = 1;
  }
}

std::optional<uint32_t> NextStoredSlotFixed(EngineCall& call, uint32_t after) {
  store::FileControl& file = call.file;
  StorageScan& scan = call.scan();
  const uint32_t p = StoredRecordSize(file);
  const uint32_t b = file.blockSize;
  const uint32_t firstSlot = kFirstBlockAddress + b;
  uint64_t candidate;
  if (after == 0 || !scan.active || after != scan.lastSlot) {
    // A new scan. One that starts after a given slot begins probing early
    // enough to meet a block that overlaps the next slot.
    scan.active = true;
    scan.endOfFile = EndOfFile(file);
    candidate = after == 0 ? firstSlot : uint64_t{after} + p;
    const uint64_t earliest = candidate > b ? (candidate - b) / kProbeStep * kProbeStep : 0;
    scan.probe = after == 0 ? firstSlot : static_cast<uint32_t>(std::max<uint64_t>(earliest, kFirstBlockAddress));
  } else {
    candidate = uint64_t{after} + p;
  }
  std::vector<uint8_t> probe(b);
  for (;;) {
    // A slot counts only when it ends within the file's end.
    if (candidate + p > scan.endOfFile) break;
    if (candidate < scan.probe && candidate + p <= scan.probe) {
      scan.lastSlot = static_cast<uint32_t>(candidate);
      return scan.lastSlot;
    }
    if (scan.probe > scan.endOfFile) break;
    const uint32_t at = scan.probe;
    const int64_t count = platform::ReadAt(file.descriptor, probe.data(), b, at);
    if (count < 0) RaiseErrno(static_cast<int>(-count));
    if (count == 0) break;
    scan.probe = at + kProbeStep;
    const uint8_t type = probe[0];
    if (count == b && (type == kFreeBlock || type == store::kBlockDirectory || type == store::kBlockKey) &&
        GetU32(probe.data() + 1) == at) {
      scan.probe = at + b;
      while (candidate < scan.probe) candidate += p;
    }
  }
  scan.active = false;
  return std::nullopt;
}

}  // namespace velk::keyed
