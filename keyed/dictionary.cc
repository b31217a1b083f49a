/*
 * Walks the doubly linked chain of directory records from the head address in the header copy, and
 * reads, replaces or unlinks the record at a signed position. The public functions call
 * StartOperation first, then open an UpdateGuard, do their work and call End last, so an error
 * raised midway leaves without reaching End. A position is resolved afresh in each call, since a
 * removal shifts the ones beyond it.
 */
#include "keyed/dictionary.h"

#include <unordered_set>

#include "base/error.h"
#include "base/coding.h"
#include "store/directory.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/start_operation.h"
#include "store/update_protocol.h"

namespace velk::keyed {
namespace {

namespace kh = store::keyed_header;

uint32_t DirectoryHeadOf(const store::FileControl& file) {
  return GetU32(file.header.data() + kh::kDirectoryHead);
}

// The address of the record at `position`, or 0 when the chain ends first.
uint32_t FindPosition(store::FileControl& file, int32_t position) {
  // Visited addresses are remembered because looped links never reach 0, and a position the loop
  // does not meet would otherwise be sought forever.
  std::unordered_set<uint32_t> seen;
  uint32_t address = DirectoryHeadOf(file);
  int32_t at = 0;
  while (address != 0) {
    if (!seen.insert(address).second) RaiseCorruption(kErrRecordUnreadable);
    const store::DirectoryRecordRef record = store::ReadRecordAt(file, address);
    if (at == position) return address;
    // The sign of the position fixes the direction for the whole walk: for -2, `at` goes 0, -1, -2
    // along the previous links.
    if (position >= 0) {
      address = record.place.next;
      ++at;
    } else {
      address = record.place.previous;
      --at;
    }
  }
  return 0;
}

void SetLink(store::FileControl& file, uint32_t address, size_t link, uint32_t value) {
  store::DirectoryRecordRef record = store::ReadRecordAt(file, address);
  // `link` is an offset inside the record, so the record's start within its block is added to it.
  PutU32(record.block->data.data() + record.place.start + link, value);
  record.block->dirty = true;
  file.blocksDirty = true;
}

}  // namespace

std::vector<uint8_t> DictionaryRead(store::FileControl& file, int32_t position) {
  store::StartOperation(file);
  store::UpdateGuard update(file);
  const uint32_t address = FindPosition(file, position);
  if (address == 0) RaiseError(kErrNotFound);
  const store::DirectoryRecordRef record = store::ReadRecordAt(file, address);
  // The entry is copied out while the block buffer it lies in is still current.
  std::vector<uint8_t> entry(record.entry(), record.entry() + record.entryLength());
  update.End();
  return entry;
}

void DictionaryWrite(store::FileControl& file, int32_t position, const uint8_t* entry, size_t length) {
  store::StartOperation(file);
  store::UpdateGuard update(file);
  if (DirectoryHeadOf(file) == 0 && position != 0) RaiseError(kErrEndOfFile);
  store::PutDirectoryRecord(file, position, entry, length);
  update.End();
}

void DictionaryRemove(store::FileControl& file, int32_t position) {
  store::StartOperation(file);
  store::UpdateGuard update(file);
  const uint32_t address = FindPosition(file, position);
  if (address == 0) RaiseError(kErrNotFound);
  store::DirectoryRecordRef record = store::ReadRecordAt(file, address);
  // Both links are taken before the removal changes the block that holds them.
  const uint32_t next = record.place.next;
  const uint32_t previous = record.place.previous;
  if (position == 0 && (next != 0 || previous != 0)) RaiseError(kErrAccessMode);
  store::RemoveRecordFromBlock(file, address, *record.block);
  if (next != 0) SetLink(file, next, store::kRecordPrevious, previous);
  if (previous != 0) SetLink(file, previous, store::kRecordNext, next);
  if (position == 0) {
    // The check above lets position 0 through only with both links 0, so this stores 0.
    PutU32(file.header.data() + kh::kDirectoryHead, next);
    file.headerDirty = true;
  }
  update.End();
}

}  // namespace velk::keyed
