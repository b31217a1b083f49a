// The record update calls. Each checks its plain arguments, finds the handle,
// sets the call fields and dispatches: remote files to their request
// (remote_calls.h), local files by kind. Calls whose work is
// not built yet for a kind of file fail there with error 98 ("Feature not yet
// implemented", -99) inside the call frame (NotBuilt); none pretends to
// succeed.
#include "core/call_frame.h"
#include "core/indexed_calls.h"
#include "core/lookup.h"
#include "core/not_built.h"
#include "core/remote_calls.h"
#include "store/channel.h"
#include "velk.h"

namespace {

using velk::FileCall;
using velk::IsIndexedFile;
using velk::kInvalidArgument;
using velk::NotBuilt;
using velk::RecordArgumentValid;
using velk::RefuseIndexedFile;
using velk::ServiceCall;
using velk::ServiceRecord;

void SetReplaceRule(ServiceRecord& call, int replace) {
  if (replace == 0) call.args.callMode |= velk::kModeNoReplace;
}

// Every remove refuses a read-only handle and locks the record it removes.
void StartRemove(ServiceRecord& call) {
  if (call.currentChannel->channelFlags & velk::store::kChannelReadOnly) velk::RaiseError(velk::kErrAccessMode);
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
    if (!IsIndexedFile(call)) return NotBuilt(call);
    velk::WriteIndexedRecord(call, *record);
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
    return NotBuilt(call);
  });
}

VELK_API int VelkIndexWrite(int handle, const DataRef* record, uint64_t index, int replace) {
  if (!RecordArgumentValid(record)) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteIndexWrite(call, record, index, replace);
    SetReplaceRule(call, replace);
    velk::CheckRecordToWrite(call, *record);
    velk::SetRecordIndex(call, index);
    if (!IsIndexedFile(call)) return NotBuilt(call);
    velk::WriteIndexedRecord(call, *record);
    return 1;
  });
}

VELK_API int VelkRemove(int handle) {
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteRemove(call);
    StartRemove(call);
    RefuseIndexedFile(call);
    return NotBuilt(call);
  });
}

VELK_API int VelkKeyRemove(int handle, const DataRef* key) {
  if (key == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteKeyRemove(call, key);
    StartRemove(call);
    RefuseIndexedFile(call);
    return NotBuilt(call);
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
    return NotBuilt(call);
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
    return NotBuilt(call);
  });
}

VELK_API int VelkFlush(int handle) {
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteFlush(call);
    // An indexed file writes every record through at once: nothing to flush.
    if (IsIndexedFile(call)) return 1;
    return NotBuilt(call);
  });
}

}  // extern "C"
