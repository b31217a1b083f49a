// The record update calls. A remote file's call goes to its request; a local
// keyed file's to the keyed engine (keyed/record_update.h), after the checks
// every update makes here: a read-only handle is refused (13), a record
// longer than the file's record length is refused (1) before anything is
// placed or written, and an index or record number out of range is 41.
// Indexed files take their own branch: writes go to the indexed-file
// operations (core/indexed_calls.h), removes are refused (13), a flush does
// nothing.
#include <cstdint>
#include <span>

#include "core/call_arguments.h"
#include "core/call_frame.h"
#include "core/indexed_calls.h"
#include "core/lookup.h"
#include "core/remote_calls.h"
#include "core/remote_support.h"
#include "keyed/record_update.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "velk.h"

namespace store = velk::store;
namespace keyed = velk::keyed;

namespace {

using velk::FileCall;
using velk::kInvalidArgument;
using velk::ChannelOf;
using velk::ServiceRecord;

store::FileControl& FileOf(ServiceRecord& call) { return *call.currentFile; }

bool IsIndexed(ServiceRecord& call) { return FileOf(call).fileType == store::kKindIndexed; }

// A caller's bytes; a negative length or a null pointer with bytes is a bad
// argument (-196).
std::span<const uint8_t> BytesOf(const DataRef* ref) {
  if (ref->length < 0 || (ref->data == nullptr && ref->length > 0)) velk::RaiseError(velk::kErrInvalidParameter);
  return {static_cast<const uint8_t*>(ref->data), static_cast<size_t>(ref->length)};
}

// The checks of a write before its record is placed.
void CheckWrite(ServiceRecord& call, const DataRef* record, int replace, uint32_t mode) {
  velk::RefuseReadOnly(call);
  if (record->length > FileOf(call).recordLength) velk::RaiseError(velk::kErrEndOfRecord);
  call.args.callMode |= mode | (replace == 0 ? velk::kModeNoReplace : 0);
}

void BeginRemove(ServiceRecord& call, uint32_t mode) {
  velk::RefuseReadOnly(call);
  call.args.lockOptions = 2;
  call.args.callMode |= mode;
  if (IsIndexed(call)) velk::RaiseError(velk::kErrAccessMode);
}

}  // namespace

extern "C" {

VELK_API int VelkWrite(int handle, const DataRef* record, int replace) {
  if (!velk::RecordArgumentValid(record)) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteWrite(call, record, replace);
    CheckWrite(call, record, replace, velk::kModeWholeRecord);
    const std::span<const uint8_t> bytes = BytesOf(record);
    if (IsIndexed(call)) {
      velk::WriteIndexedRecord(call, *record);
      return 1;
    }
    keyed::WriteRecordData(FileOf(call), ChannelOf(call), bytes, replace == 0);
    return 1;
  });
}

VELK_API int VelkKeyWrite(int handle, const DataRef* record, const DataRef* key, int replace) {
  if (!velk::RecordArgumentValid(record) || key == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteKeyWrite(call, record, key, replace);
    CheckWrite(call, record, replace, velk::kModeWholeRecord | velk::kModeKeyGiven);
    const std::span<const uint8_t> bytes = BytesOf(record);
    const std::span<const uint8_t> keyBytes = BytesOf(key);
    if (IsIndexed(call)) velk::RaiseError(velk::kErrAccessMode);
    const bool keyInData = (call.serviceFlags & velk::kServiceOptionKeyInData) != 0;
    keyed::WriteRecordWithKey(FileOf(call), ChannelOf(call), bytes, keyBytes, replace == 0, keyInData);
    return 1;
  });
}

VELK_API int VelkIndexWrite(int handle, const DataRef* record, uint64_t index, int replace) {
  if (!velk::RecordArgumentValid(record)) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteIndexWrite(call, record, index, replace);
    CheckWrite(call, record, replace, velk::kModeIndex);
    velk::CheckIndex(index);
    const std::span<const uint8_t> bytes = BytesOf(record);
    velk::TakeIndex(call, index);
    if (IsIndexed(call)) {
      velk::WriteIndexedRecord(call, *record);
      return 1;
    }
    keyed::WriteRecordAtIndex(FileOf(call), ChannelOf(call), bytes, static_cast<uint32_t>(index), replace == 0);
    return 1;
  });
}

VELK_API int VelkRemove(int handle) {
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteRemove(call);
    BeginRemove(call, 0);
    keyed::RemoveCurrentRecord(FileOf(call), ChannelOf(call));
    return 1;
  });
}

VELK_API int VelkKeyRemove(int handle, const DataRef* key) {
  if (key == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteKeyRemove(call, key);
    BeginRemove(call, velk::kModeKeyGiven);
    const std::span<const uint8_t> keyBytes = BytesOf(key);
    keyed::RemoveRecordByKey(FileOf(call), ChannelOf(call), keyBytes);
    return 1;
  });
}

VELK_API int VelkIndexRemove(int handle, uint64_t index) {
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteIndexRemove(call, index);
    velk::RefuseReadOnly(call);
    velk::CheckIndex(index);
    BeginRemove(call, velk::kModeIndex);
    call.args.recordIndexHigh = 0;
    call.args.recordIndexLow = static_cast<uint32_t>(index);
    call.args.recordNumber = static_cast<int32_t>(index);
    keyed::RemoveRecordAtIndex(FileOf(call), ChannelOf(call), static_cast<uint32_t>(index));
    return 1;
  });
}

VELK_API int VelkRecordRemove(int handle, int recordNumber, int keyNumber) {
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteRecordRemove(call, recordNumber, keyNumber);
    velk::RefuseReadOnly(call);
    if (recordNumber < 1) velk::RaiseError(velk::kErrRange);
    BeginRemove(call, velk::kModeOrdinal);
    call.args.recordNumber = recordNumber;
    keyed::RemoveRecordByOrdinal(FileOf(call), ChannelOf(call), recordNumber, keyNumber);
    return 1;
  });
}

VELK_API int VelkFlush(int handle) {
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteFlush(call);
    if (IsIndexed(call)) return 1;
    keyed::SetAsideRecordData(FileOf(call), ChannelOf(call));
    return 1;
  });
}

}  // extern "C"
