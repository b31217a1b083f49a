// The record access calls. Each checks its plain arguments, finds the handle,
// sets the call fields and dispatches on the file's kind; a result reaches
// the caller only once the call has been released. Calls whose work is not
// built yet for a kind of file fail there with error 98 ("Feature not yet
// implemented", -99) inside the call frame (NotBuilt); none pretends to
// succeed.
#include "core/call_frame.h"
#include "core/indexed_calls.h"
#include "core/lookup.h"
#include "core/not_built.h"
#include "store/channel.h"
#include "velk.h"

namespace {

using velk::FileCall;
using velk::IsIndexedFile;
using velk::kInvalidArgument;
using velk::NotBuilt;
using velk::RefuseIndexedFile;
using velk::ServiceCall;
using velk::ServiceRecord;

// Hands a result over once the call has succeeded.
template <class T>
int Deliver(int code, T* destination, const T& value) {
  if (code >= 0) *destination = value;
  return code;
}

}  // namespace

extern "C" {

VELK_API int VelkRead(int handle, DataRef* record, int readMode) {
  if (record == nullptr || readMode == 4) return kInvalidArgument;
  DataRef result{};
  const int code = FileCall(handle, [&](ServiceRecord& call) {
    velk::SetReadMode(call, readMode);
    if (!IsIndexedFile(call)) return NotBuilt(call);
    result = velk::ReadIndexedRecord(call);
    return 1;
  });
  return Deliver(code, record, result);
}

VELK_API int VelkKeyRead(int handle, DataRef* record, const DataRef* key, int keyNumber, int readMode) {
  if (record == nullptr || key == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    velk::SetReadMode(call, readMode);
    call.args.keyData = key->data;
    call.args.keyLength = key->length;
    call.args.keyNumber = keyNumber == -1 ? call.currentChannel->currentKey : keyNumber;
    call.args.callMode |= velk::kModeKeyGiven;
    RefuseIndexedFile(call);
    return NotBuilt(call);
  });
}

VELK_API int VelkIndexRead(int handle, DataRef* record, uint64_t index, int readMode) {
  if (record == nullptr) return kInvalidArgument;
  DataRef result{};
  const int code = FileCall(handle, [&](ServiceRecord& call) {
    velk::SetReadMode(call, readMode);
    velk::SetRecordIndex(call, index);
    if (!IsIndexedFile(call)) return NotBuilt(call);
    result = velk::ReadIndexedRecord(call);
    return 1;
  });
  return Deliver(code, record, result);
}

VELK_API int VelkRecordRead(int handle, DataRef* record, int recordNumber, int keyNumber, int readMode) {
  if (record == nullptr) return kInvalidArgument;
  DataRef result{};
  const int code = FileCall(handle, [&](ServiceRecord& call) {
    if (recordNumber < 1) velk::RaiseError(velk::kErrRange);
    call.args.callMode |= velk::kModeOrdinal;
    call.args.recordNumber = recordNumber;
    call.args.keyNumber = keyNumber;
    velk::SetReadMode(call, readMode);
    if (!IsIndexedFile(call)) return NotBuilt(call);
    velk::SeekIndexedRecord(call, recordNumber);
    velk::CheckReadKeyNumber(call, keyNumber);
    result = velk::ReadIndexedRecord(call);
    return 1;
  });
  return Deliver(code, record, result);
}

VELK_API int VelkGetKey(int handle, DataRef* key, int keyNumber, int which) {
  if (key == nullptr || key->data == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    call.args.keyNumber = keyNumber;
    if (which < 0 || which > 5) velk::RaiseError(velk::kErrNotSupported);
    RefuseIndexedFile(call);
    return NotBuilt(call);
  });
}

VELK_API int VelkKeySeek(int handle, const DataRef* key, int keyNumber) {
  if (key == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    call.args.keyData = key->data;
    call.args.keyLength = key->length;
    call.args.keyNumber = keyNumber;
    call.args.lockOptions = 1;
    call.args.callMode |= velk::kModeKeyGiven;
    RefuseIndexedFile(call);
    return NotBuilt(call);
  });
}

VELK_API int VelkPositionSeek(int handle, uint64_t position) {
  return FileCall(handle, [&](ServiceRecord& call) {
    if (position > 2147483647u) velk::RaiseError(velk::kErrRange);
    call.args.recordIndexHigh = 0;
    call.args.recordIndexLow = static_cast<uint32_t>(position);
    if (!IsIndexedFile(call)) return NotBuilt(call);
    velk::SeekIndexedRecord(call, static_cast<int64_t>(position));
    return 1;
  });
}

VELK_API int VelkGetPosition(int handle, int64_t* position) {
  if (position == nullptr) return kInvalidArgument;
  // The index the handle last set or reached, for every kind of file; no
  // file access and no request.
  int64_t result = 0;
  const int code = FileCall(handle, [&](ServiceRecord& call) {
    result = call.currentChannel->currentIndex;
    return 1;
  });
  return Deliver(code, position, result);
}

VELK_API int VelkGetNextPosition(int handle, int keyNumber, int64_t* position) {
  if (position == nullptr) return kInvalidArgument;
  int64_t result = 0;
  const int code = FileCall(handle, [&](ServiceRecord& call) {
    call.args.keyNumber = keyNumber;
    call.args.lockOptions = 1;
    if (!IsIndexedFile(call)) return NotBuilt(call);
    call.args.positionResult = velk::IndexedPosition(call);
    result = call.args.positionResult;
    return 1;
  });
  return Deliver(code, position, result);
}

VELK_API int VelkGetKeyPosition(int handle, const DataRef* key, int keyNumber, int64_t* position) {
  if (key == nullptr || position == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    call.args.keyData = key->data;
    call.args.keyLength = key->length;
    call.args.keyNumber = keyNumber;
    call.args.lockOptions = 1;
    call.args.callMode |= velk::kModeKeyGiven;
    RefuseIndexedFile(call);
    return NotBuilt(call);
  });
}

VELK_API int VelkGetRecordNumber(int handle, int* recordNumber, int keyNumber) {
  if (recordNumber == nullptr) return kInvalidArgument;
  int result = 0;
  const int code = FileCall(handle, [&](ServiceRecord& call) {
    call.args.keyNumber = keyNumber;
    if (!IsIndexedFile(call)) return NotBuilt(call);
    call.args.recordNumber = velk::IndexedPosition(call) + 1;
    result = call.args.recordNumber;
    return 1;
  });
  return Deliver(code, recordNumber, result);
}

}  // extern "C"
