// Record slots of fixed-record files: the deleted-record chain and growth at
// the end of the file.
//
// Freed slot, the first 5 of its P bytes (the rest keeps old data):
//   0      0xFF
//   1..4   the negated address of the next freed slot, s32 big-endian; 0 ends
//          the chain (header SpaceChain holds the first)
// Live slots are the P-byte record images of keyed/record_image.h, at
// 512 + B + n x P.
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "keyed/record_image.h"
#include "keyed/record_store.h"
#include "keyed/stored_image.h"
#include "platform/platform.h"
#include "store/block_allocation.h"
#include "base/coding.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/locked_io.h"

namespace velk::keyed {
namespace {

namespace kh = store::keyed_header;

constexpr size_t kFreedMarkSize = 5;
static_assert(kFreedMarkSize <= kMinimumStoredRecordSize, "the mark fits every slot");

uint32_t HeaderU32(const store::FileControl& file, size_t offset) {
  return GetU32(file.header.data() + offset);
}
void SetHeaderU32(store::FileControl& file, size_t offset, uint32_t value) {
  PutU32(file.header.data() + offset, value);
  file.headerDirty = true;
}

// Whether `address` is a record slot of the file: on the grid and inside the
// file. A link from disk that fails this would overwrite a block.
bool IsFixedSlot(const store::FileControl& file, uint32_t address) {
  const uint64_t first = kFirstBlockAddress + uint64_t{file.blockSize};
  const uint64_t p = StoredRecordSize(file);
  return address >= first && (address - first) % p == 0 &&
         uint64_t{address} + p <= HeaderU32(file, kh::kEndOfFile);
}

// The P bytes written for `image`: its stored bytes, zero after them.
std::vector<uint8_t> SlotBytes(const store::FileControl& file, const uint8_t* image) {
  std::vector<uint8_t> slot(StoredRecordSize(file), 0);
  const size_t size = ImageStoredSize(file, image);
  std::memcpy(slot.data(), image, std::min(size, slot.size()));
  return slot;
}

void WriteSlot(store::FileControl& file, store::Channel& channel, uint32_t address,
               const std::vector<uint8_t>& slot) {
  const int64_t written =
      store::WriteLocked(file, channel, address, slot.data(), static_cast<int32_t>(slot.size()));
  if (written < static_cast<int64_t>(slot.size())) RaiseError(kErrEndOfFile);
  ForgetLoadedAt(file, address);
}

// The head of the deleted-record chain, taken off the chain.
uint32_t TakeFreedSlot(store::FileControl& file, uint32_t head) {
  if (!IsFixedSlot(file, head)) RaiseCorruption(kErrDeletedChain);
  uint8_t mark[kFreedMarkSize];
  const int64_t count = platform::ReadAt(file.descriptor, mark, sizeof mark, head);
  if (count < 0) RaiseErrno(static_cast<int>(-count));
  if (count < static_cast<int64_t>(sizeof mark) || mark[0] != kDeletedSlot) RaiseCorruption(kErrDeletedChain);
  const int32_t link = GetS32(mark + 1);
  if (link > 0) RaiseCorruption(kErrDeletedChain);
  SetHeaderU32(file, kh::kSpaceChain, static_cast<uint32_t>(-static_cast<int64_t>(link)));
  return head;
}

// The first grid slot at or after EndOfFile, which then moves past it;
// `previousEnd` is EndOfFile just before.
uint32_t TakeSlotAtEnd(store::FileControl& file, uint32_t* previousEnd) {
  if (GetS32(file.header.data() + kh::kRecordCount) == 1) {
    // Once the file holds a record, a free block is kept in front of the
    // slots to come, so that the key tree's next block lies near the start.
    store::BlockBuffer& block = store::AllocateBlock(file, store::kBlockKey);
    store::ReleaseBlock(file, block);
  }
  const uint64_t first = kFirstBlockAddress + uint64_t{file.blockSize};
  const uint64_t p = StoredRecordSize(file);
  const uint64_t end = HeaderU32(file, kh::kEndOfFile);
  *previousEnd = static_cast<uint32_t>(end);
  const uint64_t n = end > first ? (end - first + p - 1) / p : 0;
  const uint64_t address = first + n * p;
  if (address + p > store::kFixedFileLimit) RaiseError(kErrDiscFull);
  SetHeaderU32(file, kh::kEndOfFile, static_cast<uint32_t>(address + p));
  return static_cast<uint32_t>(address);
}

}  // namespace

uint32_t StoreNewFixed(store::FileControl& file, store::Channel& channel, const uint8_t* image) {
  const std::vector<uint8_t> slot = SlotBytes(file, image);
  const uint32_t head = HeaderU32(file, kh::kSpaceChain);
  const size_t field = head != 0 ? kh::kSpaceChain : kh::kEndOfFile;
  uint32_t previous = head;
  const uint32_t address = head != 0 ? TakeFreedSlot(file, head) : TakeSlotAtEnd(file, &previous);
  file.headerDirty = true;
  // A slot that cannot be written (locked by another handle, a failed
  // write) stays where it was: on the chain, or beyond the file's end.
  OnFailure giveBack([&] { SetHeaderU32(file, field, previous); });
  WriteSlot(file, channel, address, slot);
  giveBack.Dismiss();
  return address;
}

void FreeFixedSlot(store::FileControl& file, store::Channel& channel, uint32_t address) {
  if (!IsFixedSlot(file, address)) RaiseCorruption(kErrPhysicalAddress);
  uint8_t mark[kFreedMarkSize];
  mark[0] = kDeletedSlot;
  PutU32(mark + 1, static_cast<uint32_t>(-static_cast<int64_t>(HeaderU32(file, kh::kSpaceChain))));
  const int64_t written = store::WriteLocked(file, channel, address, mark, sizeof mark);
  if (written < static_cast<int64_t>(sizeof mark)) RaiseError(kErrEndOfFile);
  ForgetLoadedAt(file, address);
  SetHeaderU32(file, kh::kSpaceChain, address);
}

// The fixed-record branch of RewriteRecord: the slot is written over in full.
void RewriteFixedSlot(store::FileControl& file, store::Channel& channel, uint32_t address,
                      const uint8_t* image) {
  if (!IsFixedSlot(file, address)) RaiseCorruption(kErrPhysicalAddress);
  WriteSlot(file, channel, address, SlotBytes(file, image));
}

}  // namespace velk::keyed
