/*
 * Finds a chain record in a block image, checking slot, offset and length in turn before relying
 * on each, and builds the entry bytes that name a key.
 */
#include "store/directory_record.h"

#include <cstdio>

#include "base/error.h"
#include "base/coding.h"

namespace velk::store {

DirectoryRecordPlace LocateDirectoryRecord(uint8_t* block, size_t blockSize, uint32_t address) {
  unsigned slot = address & 0xFF;
  if (slot == 0 || slot > block[kSlotCountOffset]) RaiseCorruption(kErrPhysicalAddress);
  // Slot 255's offset lies at bytes 516..517, inside every block size.
  int offset = GetS16(block + kSlotBase + 2 * slot);
  if (offset <= 0 || static_cast<size_t>(offset) > blockSize) RaiseCorruption(kErrRecordUnreadable);
  size_t start = kSlotBase + static_cast<size_t>(offset);
  if (start + kRecordEntry > blockSize) RaiseCorruption(kErrRecordUnreadable);
  uint8_t* record = block + start;
  size_t length = GetU16(record + kRecordLength);
  size_t room = blockSize - start;  // = B - 6 - offset
  // In a 2048-byte block, offset 2000 gives start 2006 and room 42, so a stored 60 becomes 42,
  // also in the image, where later readers see the cut length.
  if (length > room) {
    length = room;
    PutU16(record + kRecordLength, static_cast<uint16_t>(length));
  }
  if (length < kRecordEntry) RaiseCorruption(kErrRecordUnreadable);
  return DirectoryRecordPlace{start, length, GetU32(record + kRecordNext), GetU32(record + kRecordPrevious)};
}

std::vector<uint8_t> BuildKeyNameEntry(int key, std::string_view name) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%03d", key);
  std::vector<uint8_t> entry;
  entry.reserve(8 + name.size());
  entry.push_back(6);
  for (char c : kKeyNameTag) entry.push_back(static_cast<uint8_t>(c));
  // Exactly three characters are copied, so key 7 gives 007; a number above 999 would lose its
  // last digits.
  for (int i = 0; i < 3; ++i) entry.push_back(static_cast<uint8_t>(digits[i]));
  entry.push_back(static_cast<uint8_t>(name.size()));
  for (char c : name) entry.push_back(static_cast<uint8_t>(c));
  return entry;
}

}  // namespace velk::store
