/*
 * Turns the plain calls on a keyed file into EngineCalls, filled with key number, lock options and
 * the way to locate the record, and hands them to the engine steps. Calls that hand a record on
 * take verb and lock options from the caller's read mode, while the position calls use a fixed
 * option and set no verb. An EngineCall is a local of its function, so the handle's position has
 * to outlive it in the channel.
 */
#include "keyed/record_access.h"

#include "base/error.h"
#include "keyed/engine_call.h"
#include "keyed/record_read.h"
#include "store/channel.h"
#include "store/file_control.h"

namespace velk::keyed {
namespace {

// The position calls read without testing or taking record locks.
constexpr uint32_t kPositionCallLockOptions = 1;

// The mode is used twice: the verb made from it decides whether the record load keeps the lock it
// took, and the mode itself, with all its bits, becomes the lock options.
EngineCall ReadCall(store::FileControl& file, store::Channel& channel, int32_t readMode) {
  EngineCall call(file, channel);
  call.verb = VerbOfReadMode(readMode);
  call.options.lockOptions = static_cast<uint32_t>(readMode);
  return call;
}

EngineCall PositionCall(store::FileControl& file, store::Channel& channel, int32_t keyNumber) {
  EngineCall call(file, channel);
  call.keyNumber = keyNumber;
  call.options.lockOptions = kPositionCallLockOptions;
  return call;
}

// The length handed on is a signed 32-bit number, so a longer span is cut to 0x7FFFFFFF. A plain
// cast would turn 0x100000005 bytes into a key of 5.
void GiveKey(EngineCall& call, std::span<const uint8_t> key) {
  PutCallerBytes(call, key.data(), static_cast<int32_t>(key.size() > 0x7FFFFFFF ? 0x7FFFFFFF : key.size()));
  call.mode = LocateMode::kKey;
}

void RequireRecordData(const store::FileControl& file) {
  if (file.recordLength == 0) RaiseError(kErrAccessMode);
}

}  // namespace

OrMiss<RecordData> ReadNextRecord(store::FileControl& file, store::Channel& channel, int32_t readMode) {
  EngineCall call = ReadCall(file, channel, readMode);
  return ReadRecord(call);
}

OrMiss<RecordData> ReadRecordByKey(store::FileControl& file, store::Channel& channel, std::span<const uint8_t> key,
                                   int32_t keyNumber, int32_t readMode) {
  EngineCall call = ReadCall(file, channel, readMode);
  // Only -1 is replaced by the channel's current key; other values, valid or not, go on to the
  // engine unchanged.
  call.keyNumber = keyNumber == kCurrentKey ? channel.currentKey : keyNumber;
  GiveKey(call, key);
  return ReadRecord(call);
}

OrMiss<RecordData> ReadRecordByIndex(store::FileControl& file, store::Channel& channel, uint32_t index,
                                     int32_t readMode) {
  EngineCall call = ReadCall(file, channel, readMode);
  call.mode = LocateMode::kIndex;
  call.recordIndex = index;
  // The cast keeps the value only up to 2^31 - 1, the limit the core enforces on the index.
  call.recordNumber = static_cast<int32_t>(index);
  return ReadRecord(call);
}

OrMiss<RecordData> ReadRecordByOrdinal(store::FileControl& file, store::Channel& channel, int32_t ordinal,
                                       int32_t keyNumber, int32_t readMode) {
  RequireRecordData(file);
  // Negative numbers pass this test and are left to the engine. With lastKey 2, key 3 is refused
  // while 2 and -1 go on.
  if (keyNumber >= 0 && keyNumber > file.lastKey) RaiseError(kErrInvalidKeyDefinition);
  EngineCall call = ReadCall(file, channel, readMode);
  call.mode = LocateMode::kOrdinal;
  call.recordNumber = ordinal;
  call.keyNumber = keyNumber;
  return ReadRecord(call);
}

OrMiss<std::vector<uint8_t>> KeyOfHandle(store::FileControl& file, store::Channel& channel, int32_t keyNumber,
                                         int32_t which) {
  // Must come before the cast below, since a value outside 0..5 names no KeyKind.
  if (which < 0 || which > 5) RaiseError(kErrNotSupported);
  EngineCall call(file, channel);
  call.keyNumber = keyNumber;
  return KeyOfRecord(call, static_cast<KeyKind>(which));
}

OrMiss<void> SeekKey(store::FileControl& file, store::Channel& channel, std::span<const uint8_t> key,
                     int32_t keyNumber) {
  EngineCall call = PositionCall(file, channel, keyNumber);
  GiveKey(call, key);
  // The read runs in full for its effect on the handle's position; the record data is dropped and
  // only a miss is passed back.
  if (const OrMiss<RecordData> read = ReadRecord(call); read.missed()) return read.miss();
  return {};
}

void CheckPositionSeek(store::FileControl& file) { RequireRecordData(file); }

OrMiss<int64_t> NextRecordNumber(store::FileControl& file, store::Channel& channel, int32_t keyNumber) {
  EngineCall call = PositionCall(file, channel, keyNumber);
  return RecordNumberOfLocated(call);
}

OrMiss<int64_t> RecordNumberOfKey(store::FileControl& file, store::Channel& channel, std::span<const uint8_t> key,
                                  int32_t keyNumber) {
  EngineCall call = PositionCall(file, channel, keyNumber);
  GiveKey(call, key);
  return RecordNumberOfLocated(call);
}

OrMiss<int64_t> OrdinalOfNextRecord(store::FileControl& file, store::Channel& channel, int32_t keyNumber) {
  EngineCall call = PositionCall(file, channel, keyNumber);
  return OrdinalOfLocated(call);
}

// The count goes on unchanged: ExecuteDirection itself takes off the 1, so subtracting here would
// move one entry short.
void MoveAlongCurrentKey(store::FileControl& file, store::Channel& channel, int32_t count) {
  EngineCall call(file, channel);
  ExecuteDirection(call, count);
}

}  // namespace velk::keyed
