// The record update calls. Each checks its plain arguments, finds the handle,
// sets the call fields and dispatches: remote files to their request
// (remote_calls.h), local indexed files to their record I/O
// (indexed_calls.h), local keyed files to the keyed engine
// (keyed/record_update.h). The local checks come first: a read-only handle
// is refused (13), a record longer than the file's record length is refused
// (1) before anything is placed or written, and an index or record number
// out of range is 41.
#include <cstdint>
#include <span>

#include "core/call_frame.h"
#include "core/indexed_calls.h"
#include "core/lookup.h"
#include "core/remote_calls.h"
#include "keyed/record_update.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "velk.h"

namespace {

namespace keyed = velk::keyed;
namespace store = velk::store;

using velk::FileCall;
using velk::IsIndexedFile;
using velk::kInvalidArgument;
using velk::RecordArgumentValid;
using velk::RefuseIndexedFile;
using velk::ServiceRecord;

store::FileControl& FileOf(ServiceRecord& call) { return *call.currentFile; }
store::Channel& ChannelOf(ServiceRecord& call) { return *call.currentChannel; }

// A caller's bytes (checked by RecordArgumentValid, or a key whose negative
// length or missing bytes are a bad argument: -196).
std::span<const uint8_t> BytesOf(const DataRef& ref) {
  if (ref.length < 0 || (ref.data == nullptr && ref.length > 0)) velk::RaiseError(velk::kErrInvalidParameter);
  return {static_cast<const uint8_t*>(ref.data), static_cast<size_t>(ref.length)};
}

void SetReplaceRule(ServiceRecord& call, int replace) {
  if (replace == 0) call.args.callMode |= velk::kModeNoReplace;
}

bool InsertOnly(const ServiceRecord& call) { return (call.args.callMode & velk::kModeNoReplace) != 0; }

// Every remove refuses a read-only handle and locks the record it removes.
void StartRemove(ServiceRecord& call) {
  if (call.currentChannel->channelFlags & store::kChannelReadOnly) velk::RaiseError(velk::kErrAccessMode);
  call.args.callVerb = velk::kVerbRemove;
  call.args.lockOptions = 2;
}

}  // namespace

extern "C" {

VELK_API int VelkWrite(int handle, const DataRef* record, int replace) {
  if (!RecordArgumentValid(record)) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteWrite(call, record, replace);
    SetReplaceRule(call, replace);
    velk::CheckRecordToWrite(call, *record);
    call.args.callVerb = velk::kVerbWrite;
    call.args.callMode |= velk::kModeWholeRecord;
    if (IsIndexedFile(call)) {
      velk::WriteIndexedRecord(call, *record);
      return 1;
    }
    keyed::WriteRecordData(FileOf(call), ChannelOf(call), BytesOf(*record), InsertOnly(call));
    return 1;
  });
}

VELK_API int VelkKeyWrite(int handle, const DataRef* record, const DataRef* key, int replace) {
  if (!RecordArgumentValid(record) || key == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteKeyWrite(call, record, key, replace);
    SetReplaceRule(call, replace);
    velk::CheckRecordToWrite(call, *record);
    call.args.callVerb = velk::kVerbWrite;
    call.args.callMode |= velk::kModeKeyGiven | velk::kModeWholeRecord;
    call.args.keyData = key->data;
    call.args.keyLength = key->length;
    RefuseIndexedFile(call);
    const bool keyInData = (call.serviceFlags & velk::kServiceOptionKeyInData) != 0;
    keyed::WriteRecordWithKey(FileOf(call), ChannelOf(call), BytesOf(*record), BytesOf(*key), InsertOnly(call),
                              keyInData);
    return 1;
  });
}

VELK_API int VelkIndexWrite(int handle, const DataRef* record, uint64_t index, int replace) {
  if (!RecordArgumentValid(record)) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteIndexWrite(call, record, index, replace);
    SetReplaceRule(call, replace);
    velk::CheckRecordToWrite(call, *record);
    velk::SetRecordIndex(call, index);
    if (IsIndexedFile(call)) {
      velk::WriteIndexedRecord(call, *record);
      return 1;
    }
    keyed::WriteRecordAtIndex(FileOf(call), ChannelOf(call), BytesOf(*record), static_cast<uint32_t>(index),
                              InsertOnly(call));
    return 1;
  });
}

VELK_API int VelkRemove(int handle) {
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteRemove(call);
    StartRemove(call);
    RefuseIndexedFile(call);
    keyed::RemoveCurrentRecord(FileOf(call), ChannelOf(call));
    return 1;
  });
}

VELK_API int VelkKeyRemove(int handle, const DataRef* key) {
  if (key == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteKeyRemove(call, key);
    StartRemove(call);
    RefuseIndexedFile(call);
    call.args.keyData = key->data;
    call.args.keyLength = key->length;
    call.args.keyNumber = 0;
    call.args.callMode |= velk::kModeKeyGiven;
    keyed::RemoveRecordByKey(FileOf(call), ChannelOf(call), BytesOf(*key));
    return 1;
  });
}

VELK_API int VelkIndexRemove(int handle, uint64_t index) {
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteIndexRemove(call, index);
    StartRemove(call);
    if (index > 2147483647u) velk::RaiseError(velk::kErrRange);
    call.args.recordIndexHigh = 0;
    call.args.recordIndexLow = static_cast<uint32_t>(index);
    call.args.recordNumber = static_cast<int32_t>(index);
    call.args.callMode |= velk::kModeIndex;
    RefuseIndexedFile(call);
    keyed::RemoveRecordAtIndex(FileOf(call), ChannelOf(call), static_cast<uint32_t>(index));
    return 1;
  });
}

VELK_API int VelkRecordRemove(int handle, int recordNumber, int keyNumber) {
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteRecordRemove(call, recordNumber, keyNumber);
    StartRemove(call);
    if (recordNumber < 1) velk::RaiseError(velk::kErrRange);
    call.args.recordNumber = recordNumber;
    call.args.keyNumber = keyNumber;
    call.args.callMode |= velk::kModeOrdinal;
    RefuseIndexedFile(call);
    keyed::RemoveRecordByOrdinal(FileOf(call), ChannelOf(call), recordNumber, keyNumber);
    return 1;
  });
}

VELK_API int VelkFlush(int handle) {
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteFlush(call);
    // An indexed file writes every record through at once: nothing to flush.
    if (IsIndexedFile(call)) return 1;
    keyed::SetAsideRecordData(FileOf(call), ChannelOf(call));
    return 1;
  });
}

}  // extern "C"
