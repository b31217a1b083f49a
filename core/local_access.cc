// The local branches of the record access calls.
#include "core/local_access.h"

#include <cstring>
#include <span>

#include "core/call_arguments.h"
#include "base/error.h"
#include "core/indexed_calls.h"
#include "keyed/engine_call.h"
#include "keyed/record_access.h"
#include "store/channel.h"
#include "store/file_control.h"

namespace velk {
namespace {

// Equals the largest int32_t, so an index that passed CheckIndex cannot turn negative when
// TakeIndex casts it for currentIndex.
constexpr uint64_t kLargestIndex = 2147483647;
// Takes the place of a readMode in the seek and position calls that set lockOptions but have no
// such parameter.
constexpr int32_t kPositionCallLockOptions = 1;

store::FileControl& FileOf(ServiceRecord& call) { return *call.currentFile; }
store::Channel& ChannelOf(ServiceRecord& call) { return *call.currentChannel; }

bool IsKeyed(ServiceRecord& call) { return FileOf(call).fileType == store::kKindKeyed; }

// Calls that only keyed files know.
void RequireKeyed(ServiceRecord& call) {
  if (!IsKeyed(call)) RaiseError(kErrAccessMode);
}

void CheckIndex(uint64_t index) {
  if (index > kLargestIndex) RaiseError(kErrRange);
}

void SetReadMode(ServiceRecord& call, int readMode) {
  call.args.lockOptions = readMode;
}

// The caller's key as the engine takes it (the exported function has refused
// a key whose bytes are missing).
std::span<const uint8_t> KeyBytes(ServiceRecord& call, const DataRef* key) {
  // Set before the length is looked at, so an empty key still marks the call as one with a key.
  call.args.callMode |= kModeKeyGiven;
  // A negative length must stop here: cast to size_t it would become a huge span.
  if (key->length <= 0 || key->data == nullptr) return {};
  return {static_cast<const uint8_t*>(key->data), static_cast<size_t>(key->length)};
}

int HandOut(DataRef* record, const keyed::RecordData& data) {
  // The caller receives a pointer to the engine's bytes, not a copy; the cast is needed only
  // because DataRef holds a non-const pointer.
  record->length = data.length;
  record->data = const_cast<uint8_t*>(data.data);
  return 1;
}

// The index of an index call becomes the handle's current index (what
// VelkGetPosition reports) and the call's record number.
void TakeIndex(ServiceRecord& call, uint64_t index) {
  store::Channel& channel = ChannelOf(call);
  // After CheckIndex the high half is 0: index 5 is stored as 0 and 5, and both currentIndex and
  // recordNumber become 5.
  call.args.recordIndexHigh = static_cast<uint32_t>(index >> 32);
  call.args.recordIndexLow = static_cast<uint32_t>(index);
  channel.index64[0] = call.args.recordIndexHigh;
  channel.index64[1] = call.args.recordIndexLow;
  channel.currentIndex = static_cast<int32_t>(index);
  call.args.recordNumber = channel.currentIndex;
}

}  // namespace

int LocalRead(ServiceRecord& call, DataRef* record, int readMode) {
  SetReadMode(call, readMode);
  if (IsIndexedFile(call)) return IndexedRead(call, record);
  return HandOut(record, keyed::ReadNextRecord(FileOf(call), ChannelOf(call), readMode));
}

int LocalKeyRead(ServiceRecord& call, DataRef* record, const DataRef* key, int keyNumber, int readMode) {
  SetReadMode(call, readMode);
  // Resolved here because the engine call below gets a plain key number; the other calls in this
  // file pass keyNumber on as given.
  if (keyNumber == keyed::kCurrentKey) keyNumber = ChannelOf(call).currentKey;
  const std::span<const uint8_t> bytes = KeyBytes(call, key);
  RequireKeyed(call);
  return HandOut(record, keyed::ReadRecordByKey(FileOf(call), ChannelOf(call), bytes, keyNumber, readMode));
}

int LocalIndexRead(ServiceRecord& call, DataRef* record, uint64_t index, int readMode) {
  // Comes first so that a refused index raises 41 before the handle's current index is touched.
  CheckIndex(index);
  SetReadMode(call, readMode);
  // The handle takes the index before the read, not after its success. Both branches below
  // therefore start with it already set.
  TakeIndex(call, index);
  call.args.callMode |= kModeIndex;
  if (IsIndexedFile(call)) return IndexedRead(call, record);
  return HandOut(record,
                 keyed::ReadRecordByIndex(FileOf(call), ChannelOf(call), static_cast<uint32_t>(index), readMode));
}

int LocalRecordRead(ServiceRecord& call, DataRef* record, int recordNumber, int keyNumber, int readMode) {
  // Ordinals count from 1, so 0 is refused with 41 like a negative number.
  if (recordNumber < 1) RaiseError(kErrRange);
  SetReadMode(call, readMode);
  call.args.callMode |= kModeOrdinal;
  call.args.recordNumber = recordNumber;
  if (IsIndexedFile(call)) return IndexedRecordRead(call, record, recordNumber, keyNumber);
  return HandOut(record,
                 keyed::ReadRecordByOrdinal(FileOf(call), ChannelOf(call), recordNumber, keyNumber, readMode));
}

int LocalGetKey(ServiceRecord& call, DataRef* key, int keyNumber, int which) {
  // Accepts the selectors 0 to 5; others raise 99, even on a file that is not keyed, since the
  // kind is checked afterwards.
  if (which < 0 || which > 5) RaiseError(kErrNotSupported);
  RequireKeyed(call);
  const std::vector<uint8_t> value = keyed::KeyOfHandle(FileOf(call), ChannelOf(call), keyNumber, which);
  const int32_t length = static_cast<int32_t>(value.size());
  // On entry key->length is the room in the caller's buffer, on return the length of the key. With
  // room for 4 bytes and a key of 10, length becomes 10, error 46 is raised and nothing is copied,
  // so the caller can retry with enough room.
  if (key->length < length) {
    key->length = length;
    RaiseError(kErrStringLength);
  }
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (length > 0) std::memcpy(key->data, value.data(), value.size());
  key->length = length;
  return 1;
}

int LocalKeySeek(ServiceRecord& call, const DataRef* key, int keyNumber) {
  call.args.lockOptions = kPositionCallLockOptions;
  const std::span<const uint8_t> bytes = KeyBytes(call, key);
  RequireKeyed(call);
  keyed::SeekKey(FileOf(call), ChannelOf(call), bytes, keyNumber);
  return 1;
}

int LocalPositionSeek(ServiceRecord& call, uint64_t position) {
  CheckIndex(position);
  call.args.recordIndexHigh = static_cast<uint32_t>(position >> 32);
  call.args.recordIndexLow = static_cast<uint32_t>(position);
  if (IsIndexedFile(call)) return IndexedPositionSeek(call, position);
  // The position is not handed to this check; on this branch it stays in the call's arguments and
  // currentIndex keeps its value.
  keyed::CheckPositionSeek(FileOf(call));
  return 1;
}

// Answers from the handle's stored index alone, without asking the engine or telling file kinds
// apart.
int LocalGetPosition(ServiceRecord& call, int64_t* position) {
  *position = ChannelOf(call).currentIndex;
  return 1;
}

int LocalGetNextPosition(ServiceRecord& call, int keyNumber, int64_t* position) {
  call.args.lockOptions = kPositionCallLockOptions;
  // The indexed branch is not given keyNumber, so the argument has no effect for those files.
  if (IsIndexedFile(call)) return IndexedNextPosition(call, position);
  call.args.positionResult = keyed::NextRecordNumber(FileOf(call), ChannelOf(call), keyNumber);
  *position = call.args.positionResult;
  return 1;
}

int LocalGetKeyPosition(ServiceRecord& call, const DataRef* key, int keyNumber, int64_t* position) {
  call.args.lockOptions = kPositionCallLockOptions;
  const std::span<const uint8_t> bytes = KeyBytes(call, key);
  RequireKeyed(call);
  // The result is kept in the call's arguments as well as handed to the caller; if the lookup
  // raises, *position is left unwritten.
  call.args.positionResult = keyed::RecordNumberOfKey(FileOf(call), ChannelOf(call), bytes, keyNumber);
  *position = call.args.positionResult;
  return 1;
}

int LocalGetRecordNumber(ServiceRecord& call, int* recordNumber, int keyNumber) {
  // Indexed files leave here without using keyNumber; for the rest it selects the key whose order
  // gives the ordinal.
  if (IsIndexedFile(call)) return IndexedRecordNumber(call, recordNumber);
  const int64_t ordinal = keyed::OrdinalOfNextRecord(FileOf(call), ChannelOf(call), keyNumber);
  call.args.recordNumber = static_cast<int32_t>(ordinal);
  *recordNumber = call.args.recordNumber;
  return 1;
}

}  // namespace velk
