// The layout-independent record store calls: rewriting a record, storing the
// continuation pieces of a long record and freeing a record with its pieces.
#include "keyed/record_store.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "keyed/engine_call.h"
#include "keyed/key_positions.h"
#include "keyed/record_image.h"
#include "keyed/record_load.h"
#include "keyed/stored_image.h"
#include "base/coding.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/record_locks.h"

namespace velk::keyed {
namespace {

namespace kh = store::keyed_header;

bool HoldsLongRecords(const store::FileControl& file) {
  return IsMapBased(file) && file.recordLength > 0 && HasLongRecords(file);
}

// The handle's record lock, set aside while the pieces of a long record are
// loaded and freed: loading or freeing a piece locks it, which would
// otherwise release the handle's own lock. Restore() releases the lock the
// walk took last and gives back the handle's lock as it was.
class SetAsideLock {
 public:
  SetAsideLock(store::FileControl& file, store::Channel& channel)
      : file_(file), channel_(channel), address_(channel.lockAddress), length_(channel.lockLength),
        high_(channel.lockHigh), low_(channel.lockLow) {
    channel_.lockAddress = 0;
    channel_.lockLength = -1;  // a lock with nothing to release
  }
  ~SetAsideLock() {
    try {
      Restore();
    } catch (...) {
    }
  }
  SetAsideLock(const SetAsideLock&) = delete;
  SetAsideLock& operator=(const SetAsideLock&) = delete;

  void Restore() {
    if (restored_) return;
    restored_ = true;
    auto putBack = [&] {
      channel_.lockAddress = address_;
      channel_.lockLength = length_;
      channel_.lockHigh = high_;
      channel_.lockLow = low_;
    };
    try {
      if (channel_.lockLength > 0) store::UnlockRecord(file_, channel_);
    } catch (...) {
      putBack();
      throw;
    }
    putBack();
  }

 private:
  store::FileControl& file_;
  store::Channel& channel_;
  uint32_t address_;
  int32_t length_;
  uint32_t high_, low_;
  bool restored_ = false;
};

// Frees the record at `address` and every continuation piece its chain
// leads to.
void FreeLongRecord(store::FileControl& file, store::Channel& channel, uint32_t address) {
  EngineCall call(file, channel);
  call.verb = kVerbRemove;  // a piece stays locked from its load until it is freed
  std::unordered_set<uint32_t> seen{address};
  // The handle's own record (the one a remove holds locked) is freed under
  // its own lock; any other record is freed with that lock set aside.
  const bool own = channel.lockLength > 0 && channel.lockAddress == address;
  if (channel.lockLength > 0) seen.insert(channel.lockAddress);
  std::optional<SetAsideLock> lock;
  if (!own) lock.emplace(file, channel);

  if (int r = LoadRecord(call, address, true); r != 0) RaiseError(r);
  uint32_t next = file.continuation;
  FreeMappedSlot(file, channel, address);
  if (own) lock.emplace(file, channel);

  while (next != 0 && seen.insert(next).second) {
    const uint32_t piece = next;
    if (!TryLoadRecord(call, piece, true)) break;
    // A link to a record that is not a continuation piece (one entered in
    // the keys) must not free it.
    if (!(file.loadedImage[kImageStatus] & kContinuationPiece)) break;
    next = file.continuation;
    FreeMappedSlot(file, channel, piece);
  }
  lock->Restore();
}

}  // namespace

uint32_t RewriteRecord(store::FileControl& file, store::Channel& channel, uint32_t address,
                       const uint8_t* image) {
  if (file.recordLength == 0) return address;
  if (IsMapBased(file)) return RewriteMapped(file, channel, address, image);
  RewriteFixedSlot(file, channel, address, image);
  return address;
}

uint32_t StorePieces(store::FileControl& file, store::Channel& channel, const uint8_t* data, size_t length) {
  // A fixed-record image has no room for the address of a next piece.
  if (!HoldsLongRecords(file)) RaiseError(kErrEndOfRecord);
  const size_t k = OutsideKeyLength(file);
  if (channel.recordCopy.size() < k + 1) RaiseError(kErrInternal);
  file.continuation = 0;
  if (length == 0) return 0;

  const size_t part = static_cast<size_t>(file.recordLength);
  const size_t parts = (length + part - 1) / part;
  std::vector<uint8_t> image(k + kImagePrefix + part, 0);
  image[kImageStatus] = static_cast<uint8_t>(channel.recordCopy[kImageStatus] | kContinuationPiece);
  std::memcpy(image.data() + kImageOutsideKey, channel.recordCopy.data() + kImageOutsideKey, k);

  // A failure part-way frees the pieces already stored, so that none is
  // left without a record that leads to it.
  std::vector<uint32_t> stored;
  OnFailure undo([&] {
    file.continuation = 0;
    SetAsideLock lock(file, channel);
    for (uint32_t a : stored) FreeMappedSlot(file, channel, a);
    lock.Restore();
  });
  // From the last part to the first, so that each knows the one after it.
  for (size_t i = parts; i-- > 0;) {
    const size_t at = i * part;
    const size_t n = std::min(part, length - at);
    PutU16(image.data() + k + 1, static_cast<uint16_t>(n));
    std::memcpy(image.data() + k + kImagePrefix, data + at, n);
    const uint32_t address = StoreNewMapped(file, channel, image.data());
    stored.push_back(address);
    file.continuation = address;
  }
  undo.Dismiss();
  return file.continuation;
}

void FreeRecord(store::FileControl& file, store::Channel& channel, uint32_t address, bool counted) {
  if (file.recordLength != 0) {
    if (!IsMapBased(file)) {
      FreeFixedSlot(file, channel, address);
    } else if (HasLongRecords(file)) {
      FreeLongRecord(file, channel, address);
    } else {
      FreeMappedSlot(file, channel, address);
    }
    KeyPositionTable& keys = KeyPositionsOf(channel);
    keys.currentRecord = 0;
    keys.foundRecord = 0;
    file.continuation = 0;
    file.loadedAddress = 0xFFFFFFFF;
  }
  if (counted) {
    uint8_t* count = file.header.data() + kh::kRecordCount;
    const int32_t left = std::max(GetS32(count) - 1, 0);
    PutU32(count, static_cast<uint32_t>(left));
    file.recordCount = left;
    file.headerDirty = true;
  }
}

}  // namespace velk::keyed
