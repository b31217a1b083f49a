/*
 * Walks, edits and loads the linked chain of directory records through the block cache. Walk
 * fetches one record at a time with ReadRecordAt, which checks the address before the block is
 * read. PutDirectoryRecord finds its position by walking, places the new record with InsertRecord
 * and then mends the neighbours' links and, for position 0, the header. DefineKeyName builds on
 * that and keeps the in-memory name in step, while LoadDirectory rebuilds the whole in-memory
 * state from the chain. Edits are made in cached buffers, so each one must also set the dirty
 * flags.
 */
#include "store/directory.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "base/error.h"
#include "store/block_allocation.h"
#include "store/block_cache.h"
#include "base/coding.h"
#include "store/directory_lists.h"
#include "store/directory_state.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/slotted_block.h"
#include "store/start_operation.h"
#include "store/update_protocol.h"

namespace velk::store {
namespace {

namespace kh = keyed_header;

// The low byte of a record address is its slot and the rest is its block: 0x1203 is slot 3 of the
// block at 0x1200. This relies on block addresses having a zero low byte.
constexpr uint32_t kSlotMask = 0xFF;
constexpr size_t kKeyNamePrefix = 7;  // 0x06, "KEY", three digits
constexpr size_t kKeyNameTagLength = 6;

uint32_t DirectoryHeadOf(const FileControl& file) { return GetU32(file.header.data() + kh::kDirectoryHead); }

uint8_t Upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c; }

bool SameIgnoringCase(const uint8_t* a, const uint8_t* b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

// The records a walk has passed; meeting one again means the links loop.
class Visited {
 public:
  void Pass(uint32_t address) {
    if (!seen_.insert(address).second) RaiseCorruption(kErrRecordUnreadable);
  }

 private:
  std::unordered_set<uint32_t> seen_;
};

// Walks from `start` along next links (direction > 0) or previous links,
// calling visit(address, record) for each record until it returns false or
// the chain ends. Returns the address at which the walk stopped (0 at the
// end of the chain).
template <class Visit>
uint32_t Walk(FileControl& file, uint32_t start, int direction, Visited& visited, Visit&& visit) {
  // The step uses the links copied into record.place, not the block buffer, so a visit may read
  // other blocks without disturbing the walk.
  uint32_t address = start;
  while (address != 0) {
    visited.Pass(address);
    DirectoryRecordRef record = ReadRecordAt(file, address);
    if (!visit(address, record)) return address;
    address = direction > 0 ? record.place.next : record.place.previous;
  }
  return 0;
}

// Keeps keyNames sorted by key with at most one node per key: setting key 3 among 1 and 5 inserts
// it before 5. The old node is erased before the name is copied, so the name must not point into
// that node.
void SetKeyName(DirectoryState& state, int32_t key, std::string_view name) {
  auto& names = state.keyNames;
  names.erase(std::remove_if(names.begin(), names.end(), [&](const KeyNameNode& n) { return n.key == key; }),
              names.end());
  if (name.empty()) return;
  auto at = std::find_if(names.begin(), names.end(), [&](const KeyNameNode& n) { return n.key > key; });
  names.insert(at, KeyNameNode{key, std::string(name)});
}

// A key name entry as the load accepts it: "KEY" and three decimal digits,
// then a name of 1..127 bytes that lies inside the entry.
void LoadKeyNameEntry(DirectoryState& state, const uint8_t* e, size_t length) {
  // The minimum of 8 bytes covers the seven-byte prefix and the name's length byte, so every fixed
  // read below stays inside the entry. An entry that fails a test is skipped without an error,
  // since the chain also holds other kinds of entry.
  if (length < kKeyNamePrefix + 1 || e[0] != kKeyNameTagLength) return;
  if (!SameIgnoringCase(e + 1, reinterpret_cast<const uint8_t*>(kKeyNameTag.data()), 3)) return;
  int key = 0;
  for (size_t i = 4; i < 7; ++i) {
    if (e[i] < '0' || e[i] > '9') return;
    key = key * 10 + (e[i] - '0');
  }
  const size_t nameLength = e[kKeyNamePrefix];
  // The name starts at byte 8, so an entry of 12 bytes can hold a name of at most 4.
  if (nameLength == 0 || nameLength >= 128 || kKeyNamePrefix + 1 + nameLength > length) return;
  SetKeyName(state, key, std::string_view(reinterpret_cast<const char*>(e + kKeyNamePrefix + 1), nameLength));
}

DirectoryState& StateOf(FileControl& file) {
  if (!file.directory) file.directory = std::make_shared<DirectoryState>();
  return *file.directory;
}

// Finds the record afresh by its address, because a block reference from an earlier read may no
// longer be valid.
void SetLink(FileControl& file, uint32_t address, size_t link, uint32_t value) {
  DirectoryRecordRef record = ReadRecordAt(file, address);
  PutU32(record.block->data.data() + record.place.start + link, value);
  record.block->dirty = true;
  file.blocksDirty = true;
}

// Stores `record` in block `preferred` when it is a directory block with
// room, else in a new directory block; returns the record's address.
uint32_t InsertRecord(FileControl& file, uint32_t preferred, const std::vector<uint8_t>& record) {
  const size_t size = file.blockSize;
  if (preferred != 0) {
    // Read with any type because removing the old record may just have released this very block;
    // the type byte then decides whether it can still be used.
    BlockBuffer& block = ReadBlock(file, preferred, kWantAnyType);
    if (block.data[kBlockTypeOffset] == kDirectoryBlockType &&
        SlottedBlockHasRoom(block.data.data(), size, record.size())) {
      const int slot = InsertIntoSlottedBlock(block.data.data(), size, record.data(), record.size());
      block.dirty = true;
      file.blocksDirty = true;
      return preferred | static_cast<uint32_t>(slot);
    }
  }
  BlockBuffer& block = AllocateBlock(file, kDirectoryBlockType);
  InitSlottedBlock(block.data.data(), size);
  const int slot = InsertIntoSlottedBlock(block.data.data(), size, record.data(), record.size());
  block.dirty = true;
  file.blocksDirty = true;
  return block.address | static_cast<uint32_t>(slot);
}

}  // namespace

DirectoryRecordRef ReadRecordAt(FileControl& file, uint32_t address) {
  if (address == 0 || (address & kSlotMask) == 0) RaiseCorruption(kErrPhysicalAddress);
  const uint32_t blockAddress = address & ~kSlotMask;
  if (file.header[kh::kSegmentCount] == 0) {
    // One file: a link must name a block inside it.
    const uint64_t end = GetU32(file.header.data() + kh::kEndOfFile);
    // The sum is taken in 64 bits. In 32 bits, 0xFFFFFE00 plus 1024 would wrap to 0x200 and pass
    // the test.
    if (blockAddress < kHeaderSize || uint64_t{blockAddress} + file.blockSize > end) {
      RaiseCorruption(kErrPhysicalAddress);
    }
  }
  BlockBuffer& block = ReadBlock(file, blockAddress, kDirectoryBlockType);
  DirectoryRecordRef record;
  record.block = &block;
  record.place = LocateDirectoryRecord(block.data.data(), block.data.size(), address);
  return record;
}

void RemoveRecordFromBlock(FileControl& file, uint32_t address, BlockBuffer& block) {
  // Start and length are looked up again from the block itself, so the caller needs only the
  // address and the buffer that holds it.
  const DirectoryRecordPlace place = LocateDirectoryRecord(block.data.data(), block.data.size(), address);
  const int left = RemoveFromSlottedBlock(block.data.data(), block.data.size(), address & kSlotMask,
                                          place.start, place.length);
  if (left == 0) {
    ReleaseBlock(file, block);
    return;
  }
  block.dirty = true;
  file.blocksDirty = true;
}

std::vector<DirectoryEntry> ReadDirectory(FileControl& file) {
  std::vector<DirectoryEntry> entries;
  const uint32_t head = DirectoryHeadOf(file);
  if (head == 0) return entries;
  BeginUpdate(file);
  Visited visited;
  int32_t position = 0;
  uint32_t before = 0;
  Walk(file, head, +1, visited, [&](uint32_t, const DirectoryRecordRef& r) {
    // The head's previous link is saved here so that the backward walk can begin at position -1
    // without reading the head again, which the shared Visited would report as a loop.
    if (position == 0) before = r.place.previous;
    entries.push_back(DirectoryEntry{position++, {r.entry(), r.entry() + r.entryLength()}});
    return true;
  });
  position = -1;
  // Sharing Visited with the forward walk also catches a previous link that leads into the records
  // after the head.
  Walk(file, before, -1, visited, [&](uint32_t, const DirectoryRecordRef& r) {
    entries.push_back(DirectoryEntry{position--, {r.entry(), r.entry() + r.entryLength()}});
    return true;
  });
  return entries;
}

void PutDirectoryRecord(FileControl& file, int32_t position, const uint8_t* entry, size_t length) {
  const size_t size = file.blockSize;
  // Checked before the update begins or anything is changed. With 1024-byte blocks the longest
  // entry is 1004 bytes: 1004 + 10 + 2 = 1016 = 1024 - 8.
  if (length + kRecordEntry + 2 > size - 8) RaiseError(kErrStringLength);
  BeginUpdate(file);
  std::vector<uint8_t> record(kRecordEntry + length, 0);
  PutU16(record.data() + kRecordLength, static_cast<uint16_t>(record.size()));
  if (length != 0) std::memcpy(record.data() + kRecordEntry, entry, length);

  const uint32_t head = DirectoryHeadOf(file);
  uint32_t preferred = 0;
  if (head == 0) {
    if (position != 0) RaiseError(kErrEndOfFile);
  } else {
    const int direction = position >= 0 ? +1 : -1;
    int32_t reached = 0;
    uint32_t last = 0;
    Visited visited;
    // Stops on the record at the wanted position, or runs off the end with `reached` one past the
    // last record. In a chain of positions 0 to 2, asking for 3 ends with reached 3 and appends;
    // asking for 5 also ends with 3 and is refused.
    const uint32_t found = Walk(file, head, direction, visited, [&](uint32_t address, const DirectoryRecordRef&) {
      if (reached == position) return false;
      last = address;
      reached += direction;
      return true;
    });
    if (found != 0) {
      DirectoryRecordRef old = ReadRecordAt(file, found);
      uint8_t* stored = old.block->data.data() + old.place.start;
      // The new record takes over the old one's place in the chain.
      std::memcpy(record.data(), stored, kRecordEntry - 2);
      // At equal length the address stays the same, so neither the neighbours nor the header need
      // changing.
      if (old.place.length == record.size()) {
        std::memcpy(stored, record.data(), record.size());
        old.block->dirty = true;
        file.blocksDirty = true;
        return;
      }
      // The links were copied above, before this removal invalidates them. Removing first also
      // lets the freed space count when the new record is tried in the same block.
      RemoveRecordFromBlock(file, found, *old.block);
      preferred = found & ~kSlotMask;
    } else {
      if (reached != position) RaiseError(kErrEndOfFile);
      // Only the link towards the chain is set; the outward link stays 0 and marks the new end.
      PutU32(record.data() + (position > 0 ? kRecordPrevious : kRecordNext), last);
      preferred = last & ~kSlotMask;
    }
  }

  const uint32_t address = InsertRecord(file, preferred, record);
  // The links are taken from the local copy, since SetLink reads other blocks and the inserted
  // record's buffer may not stay valid.
  const uint32_t next = GetU32(record.data() + kRecordNext);
  const uint32_t previous = GetU32(record.data() + kRecordPrevious);
  if (next != 0) SetLink(file, next, kRecordPrevious, address);
  if (previous != 0) SetLink(file, previous, kRecordNext, address);
  // Only position 0 moves the anchor. A record added at -1 is reached through the head's previous
  // link.
  if (position == 0) {
    PutU32(file.header.data() + kh::kDirectoryHead, address);
    file.headerDirty = true;
  }
}

// Steps from one length byte to the next. For 02 'A' 'B' 01 'C' and n = 2, the first item moves
// `at` from 0 to 3, where the length 1 is read and 'C' is copied. An empty item returns 0, which
// differs from a missing one.
int GetItem(const uint8_t* entry, size_t length, int n, uint8_t* buffer, size_t limit) {
  if (n < 1) return -1;
  size_t at = 0;
  for (int item = 1;; ++item) {
    if (at >= length) return -1;
    const size_t itemLength = entry[at];
    // Tested for the items skipped as well as the one wanted, so a bad length cannot carry the
    // scan past the entry.
    if (at + 1 + itemLength > length) return -1;
    if (item == n) {
      if (itemLength > limit) {
        std::memcpy(buffer, entry + at + 1, limit);
        return -2;
      }
      std::memcpy(buffer, entry + at + 1, itemLength);
      return static_cast<int>(itemLength);
    }
    at += 1 + itemLength;
  }
}

void SetKeyNameEntry(FileControl& file, int32_t key, std::string_view name) { SetKeyName(StateOf(file), key, name); }

void DefineKeyName(FileControl& file, int32_t key, std::string_view name) {
  // The entry stores the key number as exactly three digits, hence the upper bound.
  if (key < 0 || key > 999) RaiseError(kErrInvalidKeyDefinition);
  if (name.size() > 255) RaiseError(kErrStringLength);
  StartOperation(file);
  UpdateGuard update(file);
  // The in-memory name goes first, so a failure further down leaves the key unnamed in memory and
  // not with its old name.
  SetKeyNameEntry(file, key, {});
  const std::vector<uint8_t> entry = BuildKeyNameEntry(key, name);

  // Key names are loaded only from positions 1 and up, so position 0 must be filled before the
  // first one is written.
  if (DirectoryHeadOf(file) == 0) {
    static constexpr uint8_t kHeadEntry[] = {8, '<', 'h', 'e', 'a', 'd', 'e', 'r', '>'};
    PutDirectoryRecord(file, 0, kHeadEntry, sizeof kHeadEntry);
  }
  int32_t position = 0;
  Visited visited;
  Walk(file, DirectoryHeadOf(file), +1, visited, [&](uint32_t, const DirectoryRecordRef& r) {
    // The length test guarantees at least eight entry bytes before seven are compared. Without a
    // match, `position` ends as the number of records from the head on, which is just where
    // PutDirectoryRecord appends.
    if (position >= 1 && r.place.length > kRecordEntry + kKeyNamePrefix &&
        SameIgnoringCase(r.entry(), entry.data(), kKeyNamePrefix)) {
      return false;
    }
    ++position;
    return true;
  });
  if (!name.empty()) {
    PutDirectoryRecord(file, position, entry.data(), entry.size());
    // Matches the limit in LoadKeyNameEntry, so memory holds the same name now as after the next
    // load.
    if (name.size() < 128) SetKeyNameEntry(file, key, name);
  }
  update.End();
}

void LoadDirectory(FileControl& file) {
  // Filled apart from the file and installed only at the end, so an error during either walk
  // leaves the current lists in use.
  auto state = std::make_shared<DirectoryState>();
  DictionaryCollector dictionary;
  const uint32_t head = DirectoryHeadOf(file);
  if (head != 0) {
    BeginUpdate(file);
    Visited visited;
    int32_t position = 0;
    uint32_t before = 0;
    Walk(file, head, +1, visited, [&](uint32_t, const DirectoryRecordRef& r) {
      if (position == 0) {
        before = r.place.previous;
        dictionary.Head(r.entry(), r.entryLength());
      } else {
        // If two entries name the same key, the later one in the chain wins, because SetKeyName
        // drops the earlier node.
        LoadKeyNameEntry(*state, r.entry(), r.entryLength());
        dictionary.Forward(file, r.entry(), r.entryLength());
      }
      ++position;
      return true;
    });
    // Records before the head go only to the collector; a key name entry there does not become a
    // key name.
    Walk(file, before, -1, visited, [&](uint32_t, const DirectoryRecordRef& r) {
      dictionary.Backward(r.entry(), r.entryLength());
      return true;
    });
  }
  dictionary.Finish(head != 0, *state, file.passwordState);
  file.directoryHead = static_cast<int32_t>(head);
  file.directory = std::move(state);
}

}  // namespace velk::store
