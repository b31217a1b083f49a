#include "keyed/record_read.h"

#include <algorithm>
#include <cstring>

#include "base/error.h"
#include "keyed/key_block.h"
#include "keyed/key_ordinals.h"
#include "keyed/key_search.h"
#include "keyed/key_steps.h"
#include "keyed/key_value.h"
#include "keyed/record_image.h"
#include "keyed/record_locate.h"
#include "keyed/start_operation.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/record_locks.h"
#include "store/update_protocol.h"

namespace velk::keyed {
namespace {

bool AtEnd(const EngineCall& call) { return (call.channel.channelFlags & store::kChannelPastEnd) != 0; }

std::span<const uint8_t> LoadedImage(const EngineCall& call) {
  if (call.file.loadedImage == nullptr) return {};
  return {call.file.loadedImage, call.fileState.image.size()};
}

void ReleaseLock(EngineCall& call) {
  if (call.channel.lockLength != 0) store::UnlockRecord(call.file, call.channel);
}

// The handle's positions after reading the record at currentRecord, whose
// image is `image`: the current key at the entry found, every other key at
// the key the record builds.
void MovePositions(EngineCall& call, std::span<const uint8_t> image) {
  KeyPositionTable& t = call.keys();
  const int current = call.channel.currentKey;
  for (int i = 0; i < call.tables.keyCount; ++i) {
    KeyPosition& p = t.positions[i];
    const std::span<uint8_t> value = call.KeyValue(i);
    if (i == current && t.foundKeyNumber == i) {
      p.block = t.foundBlock;
      p.index = t.foundIndex;
      std::memcpy(value.data(), t.foundKey, value.size());
    } else {
      p.block = 0;
      p.index = 0;
      BuildKey(call.tables, call.Format(), i, image, t.currentRecord, false, value);
    }
  }
}

RecordData HandOnData(EngineCall& call) {
  if (call.file.continuation != 0) return AssembleLongRecord(call);
  const int32_t length = call.file.loadedLength;
  std::vector<uint8_t>& buffer = call.channel.recordImage;
  if (buffer.size() < static_cast<size_t>(length)) buffer.resize(static_cast<size_t>(length));
  if (length > 0) std::memcpy(buffer.data(), call.file.loadedData, static_cast<size_t>(length));
  return {buffer.data(), length};
}

std::vector<uint8_t> Returned(EngineCall& call, int k, const uint8_t* value) {
  const size_t size = call.tables.keys[k].keySize + 1u;
  return ReturnKey(call.tables, call.Format(), k, std::span<const uint8_t>(value, size));
}

// Locates the record of a locating-mode call for the key kinds that step on
// from it, with the handle's current record set aside, so that the search
// does not take the shortcut through it. Returns LocateRecord's result.
int LocateAside(EngineCall& call, int k) {
  KeyPositionTable& t = call.keys();
  const uint32_t current = t.currentRecord;
  OnFailure restore([&] { t.currentRecord = current; });
  t.currentRecord = 0;
  t.foundRecord = 0;
  const int r = LocateRecord(call, k);
  restore.Dismiss();
  t.currentRecord = current;
  return r;
}

// The entry two past the handle's position (one while it holds a lock) in
// foundKey, or a miss at the end of the key.
OrMiss<void> TwoAheadFromPosition(EngineCall& call, int k) {
  KeyPositionTable& t = call.keys();
  store::Channel& channel = call.channel;
  const int32_t lockLength = channel.lockLength;
  OnFailure restore([&] { channel.lockLength = lockLength; });
  channel.lockLength = 0;
  const int r = NextEntry(call, k, PositionOf(t, k));
  channel.lockLength = lockLength;
  restore.Dismiss();
  if (r != 0) return kMissEndOfFile;
  if (lockLength != 0) return {};  // while a lock is held: one entry past
  t.spareBlock = t.foundBlock;
  t.spareIndex = t.foundIndex;
  std::memcpy(t.searchKey, t.foundKey, call.LargestKeyBuffer());
  if (NextEntry(call, k, SparePosition(t)) != 0) return kMissEndOfFile;
  return {};
}

}  // namespace

OrMiss<RecordData> ReadRecord(EngineCall& call) {
  store::Channel& channel = call.channel;
  if (AtEnd(call)) {
    if (!call.locating()) return kMissEndOfFile;
    channel.channelFlags &= ~store::kChannelPastEnd;
  }
  StartOperation(call);
  // Left without End() on a miss: the guard ends the update as it would for
  // a raise.
  store::UpdateGuard update(call.file);
  if (call.keyNumber >= 0) {
    channel.currentKey = static_cast<uint8_t>(ResolveKey(call, call.keyNumber, false));
  } else if (call.keyNumber != kCurrentKey &&
             (call.keyNumber != kStorageOrder || call.mode == LocateMode::kKey)) {
    // Storage order is a way of reading on, not a key to look a value up in.
    RaiseError(kErrInvalidKeyDefinition);
  }
  const int k = ResolveKey(call, kCurrentKey, false);
  ApplyPaddedKeyRule(call, k);
  KeyPositionTable& t = call.keys();

  // A record number that names no record leaves the handle's record lock
  // and positions as they were.
  const bool byIndex = call.mode == LocateMode::kIndex;
  const int r = LocateRecord(call, k);
  if (r != 0 && byIndex) return Miss(r);
  if (r == kErrNotFound) {
    if (call.verb != kVerbFind && call.mode == LocateMode::kKey) {
      KeyPosition& p = t.positions[k];
      const std::span<uint8_t> value = call.KeyValue(k);
      std::memcpy(value.data(), t.searchKey, value.size());
      if (k != 0) value[0] = static_cast<uint8_t>(value[0] + 4);
      p.block = 0;
      p.index = 0;
      t.currentRecord = 0;
    }
    ReleaseLock(call);
    return kMissNotFound;
  }
  if (r != 0) {
    ReleaseLock(call);
    return Miss(r);
  }
  if (int loaded = LoadRecord(call, t.foundRecord); loaded != 0) return Miss(loaded);
  t.currentRecord = t.foundRecord;
  MovePositions(call, LoadedImage(call));
  const RecordData data = HandOnData(call);
  update.End();
  return data;
}

OrMiss<std::vector<uint8_t>> KeyOfRecord(EngineCall& call, KeyKind kind) {
  const int k = ResolveKey(call, call.keyNumber, false);
  KeyPositionTable& t = call.keys();
  if (kind == KeyKind::kCurrent) {
    if (AtEnd(call)) return kMissEndOfFile;
    if (t.positions[k].keyValue[0] == kEndLength) return kMissNotFound;
    return Returned(call, k, t.positions[k].keyValue);
  }
  if (kind != KeyKind::kFirst && kind != KeyKind::kLast && AtEnd(call) && !call.locating()) {
    return kMissEndOfFile;
  }
  StartOperation(call);
  // Left without End() on a miss, as for a raise.
  store::UpdateGuard update(call.file);
  const KeyParameters key = KeyParametersOf(call.file, call.tables, k);
  switch (kind) {
    case KeyKind::kFirst: {
      std::fill_n(t.searchKey, call.LargestKeyBuffer(), uint8_t{0});
      const int r = FindKey(call, k, t.searchKey, false);
      if (r != 0 && t.foundBlock == 0) return kMissEndOfFile;
      // A tree left with only its end-of-file entry has no first key.
      if (t.foundKey[0] == kEndLength) return kMissEndOfFile;
      break;
    }
    case KeyKind::kLocated:
      if (int r = LocateRecord(call, k); r != 0) return Miss(r);
      break;
    case KeyKind::kPrevious:
      ApplyPaddedKeyRule(call, k);
      if (call.locating()) {
        if (int r = LocateAside(call, k); r != 0) return Miss(r);
        if (PriorEntry(call, k, FoundPosition(t)) != 0) return kMissEndOfFile;
      } else if (PriorEntry(call, k, PositionOf(t, k)) != 0) {
        return kMissEndOfFile;
      }
      break;
    case KeyKind::kTwoAhead:
      ApplyPaddedKeyRule(call, k);
      if (call.locating()) {
        if (int r = LocateAside(call, k); r != 0) return Miss(r);
        if (NextEntry(call, k, FoundPosition(t)) != 0) return kMissEndOfFile;
      } else if (const OrMiss<void> ahead = TwoAheadFromPosition(call, k); ahead.missed()) {
        return ahead.miss();
      }
      break;
    case KeyKind::kLast:
      std::fill_n(t.searchKey, call.LargestKeyBuffer(), uint8_t{0xFF});
      t.searchKey[0] = static_cast<uint8_t>(key.keySize);
      if (FindKey(call, k, t.searchKey, false) != 0 && PriorEntry(call, k, FoundPosition(t)) != 0) {
        return kMissEndOfFile;
      }
      break;
    case KeyKind::kCurrent:
      break;
    default:
      RaiseError(kErrNotSupported);
  }
  std::vector<uint8_t> result = Returned(call, k, t.foundKey);
  update.End();
  return result;
}

OrMiss<int64_t> RecordNumberOfLocated(EngineCall& call) {
  if (AtEnd(call) && !call.locating()) return kMissEndOfFile;
  if (call.file.recordLength == 0) RaiseError(kErrAccessMode);
  const int k = ResolveKey(call, call.keyNumber, call.mode == LocateMode::kSequential);
  StartOperation(call);
  store::UpdateGuard update(call.file);
  if (k != kStorageOrder) ApplyPaddedKeyRule(call, k);
  if (int r = LocateRecord(call, k); r != 0) return Miss(r);
  const int64_t number = RecordNumberOf(call.file, call.keys().foundRecord);
  update.End();
  return number;
}

OrMiss<int64_t> OrdinalOfLocated(EngineCall& call) {
  if (AtEnd(call) && !call.locating()) return kMissEndOfFile;
  const int k = ResolveKey(call, call.keyNumber, false);
  StartOperation(call);
  store::UpdateGuard update(call.file);
  ApplyPaddedKeyRule(call, k);
  KeyPositionTable& t = call.keys();
  if (int r = LocateRecord(call, k); r != 0) return Miss(r);
  if (t.foundBlock == 0) {
    if (int r = FindKeyExact(call, k, t.foundKey); r != 0) return Miss(r);
  }
  if (KeyParametersOf(call.file, call.tables, k).root == 0) return kMissEndOfFile;
  const int64_t ordinal = OrdinalOfEntry(call, k);
  update.End();
  return ordinal;
}

void ExecuteDirection(EngineCall& call, int32_t count) {
  store::FileControl& file = call.file;
  KeyPositionTable& t = call.keys();
  // The image the file's latest read loaded, taken before StartOperation
  // forgets it.
  std::vector<uint8_t> base;
  const bool haveBase = file.loadedImage != nullptr;
  if (haveBase) base.assign(file.loadedImage, file.loadedImage + call.fileState.image.size());
  StartOperation(call);
  store::UpdateGuard update(file);
  // A handle that has read nothing has no record to build keys from.
  if (!haveBase && t.foundRecord != 0 && file.recordLength != 0) {
    if (int r = LoadRecord(call, t.foundRecord); r != 0) RaiseError(r);
    base.assign(file.loadedImage, file.loadedImage + call.fileState.image.size());
  }
  const int k = ResolveKey(call, kCurrentKey, false);
  const int r = StepEntries(call, k, PositionOf(t, k), int64_t{count} - 1);
  for (int i = 0; i < call.tables.keyCount; ++i) {
    KeyPosition& p = t.positions[i];
    const std::span<uint8_t> value = call.KeyValue(i);
    if (r == kErrEndOfFile) {
      p.block = 0;
      p.index = 0;
      if (count > 0) {
        std::fill(value.begin(), value.end(), 0xFF);
        value[0] = call.tables.keys[i].keySize;
      } else {
        std::fill(value.begin(), value.end(), 0);
      }
    } else if (i == k) {
      p.block = t.foundBlock;
      p.index = t.foundIndex;
      std::memcpy(value.data(), t.foundKey, value.size());
    } else {
      p.block = 0;
      p.index = 0;
      BuildKey(call.tables, call.Format(), i, base, t.currentRecord, false, value);
    }
  }
  if (r == kErrEndOfFile && count <= 0 && call.path().leftover != -1) {
    call.channel.channelFlags |= store::kChannelPastEnd;
  }
  update.End();
}

}  // namespace velk::keyed
