/*
 * Derives layout, sizes and addresses from the fields of an open file, and judges a loaded image
 * by its prefix alone; nothing here reads the disk or changes the file.
 */
#include "keyed/record_image.h"

#include "base/coding.h"
#include "store/file_control.h"
#include "store/file_header.h"

namespace velk::keyed {

bool IsMapBased(const store::FileControl& file) {
  return (file.fileFlags & store::keyed_header::kMapBased) != 0;
}

bool HasLongRecords(const store::FileControl& file) {
  return (file.extraFlags & kExtraLongRecords) != 0;
}

uint32_t StoredRecordSize(const store::FileControl& file) {
  return static_cast<uint32_t>(file.storedRecordSize);
}

uint32_t OutsideKeyLength(const store::FileControl& file) {
  return static_cast<uint32_t>(file.keyLength);
}

int64_t RecordNumberOf(const store::FileControl& file, uint32_t address) {
  if (IsMapBased(file)) return int64_t{address} - kFirstBlockAddress;
  const int64_t p = StoredRecordSize(file);
  if (p <= 0) return 0;
  // With B = 1024 and P = 100, address 1736 gives (1736 - 512 - 1024) / 100 = 2, and
  // AddressOfRecordNumber turns 2 back into 1736.
  return (int64_t{address} - kFirstBlockAddress - file.blockSize) / p;
}

uint64_t AddressOfRecordNumber(const store::FileControl& file, uint32_t number) {
  if (IsMapBased(file)) return uint64_t{number} + kFirstBlockAddress;
  return kFirstBlockAddress + uint64_t{file.blockSize} + uint64_t{number} * StoredRecordSize(file);
}

bool IsLiveRecord(const store::FileControl& file, const uint8_t* image) {
  const uint32_t k = OutsideKeyLength(file);
  const uint8_t status = image[kImageStatus];
  const uint16_t length = GetU16(image + k + 1);
  if (status == kDeletedSlot) return false;
  if (status == 0 && length == 0) return false;
  // A continuation piece has bit 7 set, so its status is at least 128, while the open refuses a K
  // above 127.
  if (status > k) return false;
  // A map-based load clears this bit in its image, so the first piece of a long record passes once
  // loaded.
  if (length & kContinued) return false;
  return length <= static_cast<uint32_t>(file.recordLength);
}

}  // namespace velk::keyed
