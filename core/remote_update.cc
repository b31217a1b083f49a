// The remote branches of the record update calls.
#include "core/remote_calls.h"
#include "core/remote_support.h"
#include "remote/catalogue.h"

namespace velk {

// Neither a read-only handle nor the record's length is checked before the request, unlike in the
// index write: the server refuses these itself.
int RemoteWrite(ServiceRecord& call, const DataRef* record, int replace) {
  remote::Write(RemoteOf(call), ServerChannel(call), record->data, record->length, replace != 0);
  return 1;
}

int RemoteKeyWrite(ServiceRecord& call, const DataRef* record, const DataRef* key, int replace) {
  remote::KeyWrite(RemoteOf(call), ServerChannel(call), record->data, record->length, key->data,
                   key->length, replace != 0);
  return 1;
}

int RemoteIndexWrite(ServiceRecord& call, const DataRef* record, uint64_t index, int replace) {
  // The checks run from the handle to the record to the index, so a read-only handle gives 13 even
  // when the record is also too long.
  RefuseReadOnly(call);
  // A record of exactly the file's record length passes: with 100, a record of 100 bytes goes on
  // and one of 101 raises.
  if (record->length > call.currentFile->recordLength) RaiseError(kErrEndOfRecord);
  CheckIndex(index);
  // Must follow CheckIndex, so that an index out of range is never taken.
  TakeIndex(call, index);
  remote::IndexWrite(RemoteOf(call), ServerChannel(call), record->data, record->length, index,
                     replace != 0);
  return 1;
}

int RemoteRemove(ServiceRecord& call) {
  RefuseReadOnly(call);
  remote::Remove(RemoteOf(call), ServerChannel(call));
  return 1;
}

int RemoteKeyRemove(ServiceRecord& call, const DataRef* key) {
  RefuseReadOnly(call);
  remote::KeyRemove(RemoteOf(call), ServerChannel(call), key->data, key->length);
  return 1;
}

int RemoteIndexRemove(ServiceRecord& call, uint64_t index) {
  RefuseReadOnly(call);
  CheckIndex(index);
  remote::IndexRemove(RemoteOf(call), ServerChannel(call), index);
  return 1;
}

int RemoteRecordRemove(ServiceRecord& call, int recordNumber, int keyNumber) {
  RefuseReadOnly(call);
  // Record numbers count from 1. The check has to come before the cast below, which would turn -1
  // into 4,294,967,295.
  if (recordNumber < 1) RaiseError(kErrRange);
  remote::RecordRemove(RemoteOf(call), ServerChannel(call), static_cast<uint32_t>(recordNumber),
                       keyNumber);
  return 1;
}

// A read-only handle is not refused here, unlike in the removes.
int RemoteFlush(ServiceRecord& call) {
  remote::Flush(RemoteOf(call), ServerChannel(call));
  return 1;
}

}  // namespace velk
