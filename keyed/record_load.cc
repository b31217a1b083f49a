#include "keyed/record_load.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/temporaries.h"
#include "keyed/record_image.h"
#include "store/block_cache.h"
#include "base/coding.h"
#include "store/channel.h"
#include "store/file_header.h"
#include "store/file_control.h"
#include "store/locked_io.h"
#include "store/record_locks.h"

namespace velk::keyed {
namespace {

constexpr uint32_t kNotLoaded = 0xFFFFFFFF;

void ForgetImage(store::FileControl& file) {
  file.loadedImage = nullptr;
  file.loadedData = nullptr;
  file.loadedAddress = kNotLoaded;
  file.loadedLength = 0;
}

// Whether the call keeps the record lock that the load took.
bool KeepsLock(uint8_t verb) {
  return verb == kVerbReadLock || verb == kVerbWrite || verb == kVerbRemove;
}

// The outcome of reading one stored image into the image buffer.
struct ReadOutcome {
  int failure = 0;
  int32_t length = 0;         // the stored data length, bit 15 cleared
  uint32_t continuation = 0;  // map-based long records
};

ReadOutcome ReadFixedImage(EngineCall& call, uint32_t address, std::vector<uint8_t>& image) {
  store::FileControl& file = call.file;
  const uint32_t p = StoredRecordSize(file);
  const uint32_t k = OutsideKeyLength(file);
  const uint64_t firstSlot = kFirstBlockAddress + uint64_t{file.blockSize};
  // A key entry's pointer comes from disk: an address off the slot grid would
  // read part of a block or of two slots as a record.
  if (address < firstSlot || (address - firstSlot) % p != 0) return {kErrPhysicalAddress};
  const int64_t count =
      store::ReadLocked(file, call.channel, call.options, address, image.data(), static_cast<int32_t>(p));
  if (count < p && count < static_cast<int64_t>(k + kImagePrefix)) return {kErrRecordUnreadable};
  if (image[kImageStatus] == kDeletedSlot) return {kErrNotFound};
  const int32_t length = GetS16(image.data() + k + 1);
  const int64_t stored = static_cast<int64_t>(k + kImagePrefix) + length;
  if (stored < 0 || stored > p) return {kErrRecordLength};
  if (count < p && count < stored) return {kErrRecordUnreadable};
  // A slot beyond the end of the file holds no record, whatever bytes lie
  // there (a change rolled back leaves what it had appended).
  if (uint64_t{address} + p > GetU32(file.header.data() + store::keyed_header::kEndOfFile)) return {kErrNotFound};
  std::fill(image.begin() + stored, image.end(), 0);
  return {0, length, 0};
}

ReadOutcome ReadMappedImage(EngineCall& call, uint32_t address, std::vector<uint8_t>& image) {
  store::FileControl& file = call.file;
  const uint32_t p = StoredRecordSize(file);
  const uint32_t k = OutsideKeyLength(file);
  const size_t b = file.blockSize;
  store::LockRecordChecked(file, call.channel, call.options, address);
  const uint32_t slot = address & kSlotMask;
  if (slot == 0) return {kErrNotFound};
  const uint32_t blockAddress = address & ~kSlotMask;
  const store::BlockBuffer& buffer = store::ViewBlock(file, blockAddress, store::kWantAnyType);
  const uint8_t* block = buffer.bytes();
  if (block[0] != store::kBlockRecords) return {kErrNotFound};
  if (GetU16(block + kRecordFreeBytes) >= file.fillThreshold) file.candidateBlock = blockAddress;
  if (slot > block[kRecordSlotCount]) return {kErrNotFound};
  const int offset = GetS16(block + kRecordSlotBase + 2 * slot);
  if (offset == 0) return {kErrNotFound};
  if (offset < 0 || static_cast<size_t>(offset) > b - kRecordSlotBase) return {kErrVariableOffset};
  const size_t start = kRecordSlotBase + static_cast<size_t>(offset);
  if (start + k + kImagePrefix > b) return {kErrRecordUnreadable};
  const uint16_t raw = GetU16(block + start + k + 1);
  uint32_t continuation = 0;
  const int32_t length = raw & kLengthBits;
  const size_t stored = k + kImagePrefix + static_cast<size_t>(length);
  if (raw & kContinued) {
    if (!HasLongRecords(file)) return {kErrRecordLength};
    if (start + stored + kContinuationSize > b) return {kErrRecordUnreadable};
    continuation = GetU32(block + start + stored);
  }
  if (stored > p) return {kErrRecordLength};
  if (start + stored > b) return {kErrRecordUnreadable};
  std::memcpy(image.data(), block + start, stored);
  std::fill(image.begin() + stored, image.end(), 0);
  // The image carries the plain length; the continuation is kept aside.
  PutU16(image.data() + k + 1, static_cast<uint16_t>(length));
  return {0, length, continuation};
}


// LoadRecord's work; returns 0 or the number of the failure, which the
// callers raise or take as "nothing loaded".
int LoadImage(EngineCall& call, uint32_t address, bool afresh) {
  store::FileControl& file = call.file;
  store::Channel& channel = call.channel;
  if (file.recordLength == 0) {
    store::UnlockRecord(file, channel);
    if (call.verb == kVerbReadLock) channel.lockLength = -1;
    file.continuation = 0;
    ForgetImage(file);
    return 0;
  }
  if (!afresh && address == file.loadedAddress && file.continuation == 0 && file.loadedImage != nullptr) {
    return 0;
  }
  file.continuation = 0;
  ForgetImage(file);
  // Each read fills the image up to its stored size and zeroes the rest.
  std::vector<uint8_t>& image = call.fileState.image;
  if (image.size() != StoredRecordSize(file)) image.assign(StoredRecordSize(file), 0);

  const ReadOutcome read =
      IsMapBased(file) ? ReadMappedImage(call, address, image) : ReadFixedImage(call, address, image);
  int failure = read.failure;
  const uint32_t k = OutsideKeyLength(file);
  if (failure == 0 && (image[kImageStatus] & 0x7F) > k) failure = kErrRecordKeySize;
  if (failure == 0 && (read.length < 0 || read.length > file.recordLength)) failure = kErrRecordLength;
  // A read that keeps no lock leaves none behind, also when it fails.
  if (!KeepsLock(call.verb)) store::UnlockRecord(file, channel);
  if (failure != 0) return failure;

  int32_t handedOn = read.length;
  if (!IsMapBased(file) && channel.separator != -1) handedOn = file.recordLength;

  file.continuation = read.continuation;
  file.loadedAddress = address;
  file.loadedImage = image.data();
  file.loadedData = image.data() + k + kImagePrefix;
  file.loadedLength = handedOn;
  return 0;
}

}  // namespace

int LoadRecord(EngineCall& call, uint32_t address, bool afresh) {
  const int failure = LoadImage(call, address, afresh);
  if (failure != 0 && failure != kErrNotFound) RaiseCorruption(failure);
  return failure;
}

bool TryLoadRecord(EngineCall& call, uint32_t address, bool afresh) {
  return LoadImage(call, address, afresh) == 0;
}

RecordData AssembleLongRecord(EngineCall& call) {
  store::FileControl& file = call.file;
  store::Channel& channel = call.channel;
  KeyPositionTable& keys = call.keys();
  const uint32_t first = file.continuation;
  if (first == 0) return {file.loadedData, file.loadedLength};

  // The main record stays locked while its pieces are gathered.
  const bool lockedHere = keys.foundRecord != channel.lockAddress;
  if (lockedHere) store::LockRecord(file, channel, keys.foundRecord);
  const uint32_t lockAddress = channel.lockAddress, lockHigh = channel.lockHigh, lockLow = channel.lockLow;
  const int32_t lockLength = channel.lockLength;
  const uint32_t currentRecord = keys.currentRecord, foundRecord = keys.foundRecord;
  // Loading a piece releases the lock the handle holds unless it is one with
  // nothing to release; the main record's lock is set aside meanwhile.
  channel.lockAddress = 0;
  channel.lockLength = -1;
  auto restore = [&] {
    // A read that keeps its lock leaves the last piece locked: that lock is
    // the assembly's own, not the handle's.
    if (channel.lockLength > 0) store::UnlockRecord(file, channel);
    channel.lockAddress = lockAddress, channel.lockLength = lockLength;
    channel.lockHigh = lockHigh, channel.lockLow = lockLow;
    keys.currentRecord = currentRecord;
    keys.foundRecord = foundRecord;
  };
  OnFailure undo([&] {
    restore();
    if (lockedHere && !KeepsLock(call.verb)) store::UnlockRecord(file, channel);
  });

  const std::vector<uint8_t> firstPiece(file.loadedData, file.loadedData + file.loadedLength);
  // Sizing pass. The chain comes from disk: a piece met twice would make it
  // endless.
  std::vector<uint32_t> pieces;
  std::unordered_set<uint32_t> seen{foundRecord};
  uint64_t total = firstPiece.size();
  for (uint32_t a = first; a != 0; a = file.continuation) {
    if (!seen.insert(a).second) RaiseCorruption(kErrRecordLength);
    if (int r = LoadRecord(call, a, true); r != 0) RaiseError(r);
    total += static_cast<uint32_t>(file.loadedLength);
    if (total > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) RaiseCorruption(kErrRecordLength);
    pieces.push_back(a);
  }

  // Copying pass, over the same pieces in the same order.
  auto* joined = static_cast<uint8_t*>(CallWork(std::max<size_t>(total, 1)));
  std::memcpy(joined, firstPiece.data(), firstPiece.size());
  size_t at = firstPiece.size();
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (int r = LoadRecord(call, pieces[i], true); r != 0) RaiseError(r);
    const size_t length = static_cast<uint32_t>(file.loadedLength);
    if (at + length > total) RaiseCorruption(kErrRecordLength);
    const uint32_t next = i + 1 < pieces.size() ? pieces[i + 1] : 0;
    if (file.continuation != next) RaiseCorruption(kErrRecordLength);
    std::memcpy(joined + at, file.loadedData, length);
    at += length;
  }

  undo.Dismiss();
  restore();
  if (int r = LoadRecord(call, keys.foundRecord); r != 0) RaiseError(r);
  return {joined, static_cast<int32_t>(total)};
}

}  // namespace velk::keyed
