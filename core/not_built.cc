// Exported functions whose work is not built yet, all in one place. Each
// makes its plain argument checks and its service or handle lookup as the
// finished function will, then fails with error 98 ("Feature not yet
// implemented", -99) inside the call frame; none pretends to succeed.
#include "core/call_frame.h"
#include "core/lookup.h"
#include "velk.h"

namespace {

using velk::FileCall;
using velk::kInvalidArgument;
using velk::ServiceCall;
using velk::ServiceRecord;

// The int return type only lets this serve as the body that FileCall and ServiceCall run; no value
// is ever returned. The raised 98 reaches the caller as its complement, ~98 = -99.
int NotBuilt(ServiceRecord&) { velk::RaiseError(velk::kErrNotImplemented); }

}  // namespace

extern "C" {

VELK_API int VelkOpen(int service, int* handle, const char* path, short, const char*, const char*,
                      int) {
  // A null path has its own error here, no such file, and is tested first: with both pointers null
  // the caller gets that error, not the invalid-argument one.
  if (path == nullptr) return velk::ReturnCodeOf(velk::kErrNoSuchFile);
  if (handle == nullptr) return kInvalidArgument;
  // An open has no handle yet, so the lookup goes by service number. `*handle` is not written.
  return ServiceCall(service, NotBuilt);
}

// The body raises before touching the channel table, so it does not free the handle's entry.
VELK_API int VelkClose(int handle) { return FileCall(handle, NotBuilt); }

// ---- Record access ----

VELK_API int VelkRead(int handle, DataRef* record, int readMode) {
  // Read mode 4 is refused before the lookup, so it gives the argument error even when the handle
  // is bad too.
  if (record == nullptr || readMode == 4) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkKeyRead(int handle, DataRef* record, const DataRef* key, int, int) {
  // Only the two structures must exist; the key's own data pointer and length are not looked at.
  if (record == nullptr || key == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkIndexRead(int handle, DataRef* record, uint64_t, int) {
  // The index is unnamed and so untested: an index out of range ends in error 98 like any other.
  if (record == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkRecordRead(int handle, DataRef* record, int, int, int) {
  // Record number, key number and read mode are ignored, so a record number of 0 also gets as far
  // as error 98.
  if (record == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkGetKey(int handle, DataRef* key, int, int) {
  // The order matters: `key->data` may be read only once `key` is known not to be null. Here the
  // data pointer is required as well, because the key is to be written into that buffer.
  if (key == nullptr || key->data == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkKeySeek(int handle, const DataRef* key, int) {
  // Unlike VelkGetKey, this takes the key as input and tests only the structure, not its data
  // pointer.
  if (key == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

// There is no pointer to check, so the call goes straight to the lookup, and the position is
// ignored.
VELK_API int VelkPositionSeek(int handle, uint64_t) { return FileCall(handle, NotBuilt); }

VELK_API int VelkGetPosition(int handle, int64_t* position) {
  // The pointer is tested before the handle, so a null `position` gives the argument error even
  // for a handle that does not exist. The variable is not written.
  if (position == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkGetNextPosition(int handle, int, int64_t* position) {
  if (position == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkGetKeyPosition(int handle, const DataRef* key, int, int64_t* position) {
  // Either null pointer gives the same error, so the caller cannot tell from the result which one
  // was missing.
  if (key == nullptr || position == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkGetRecordNumber(int handle, int* recordNumber, int) {
  if (recordNumber == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

// ---- Record update ----

VELK_API int VelkWrite(int handle, const DataRef* record, int) {
  // The record structure is required, but its length and data pointer are not examined.
  if (record == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkKeyWrite(int handle, const DataRef* record, const DataRef* key, int) {
  if (record == nullptr || key == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkIndexWrite(int handle, const DataRef* record, uint64_t, int) {
  if (record == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

// No argument besides the handle: a bad handle fails in the lookup, a good one with error 98.
VELK_API int VelkRemove(int handle) { return FileCall(handle, NotBuilt); }

VELK_API int VelkKeyRemove(int handle, const DataRef* key) {
  // A null key is refused outright; it does not stand for the current record.
  if (key == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkIndexRemove(int handle, uint64_t) { return FileCall(handle, NotBuilt); }

VELK_API int VelkRecordRemove(int handle, int, int) { return FileCall(handle, NotBuilt); }

// A caller that relies on flushing must look at the result: the call writes nothing out and fails
// with error 98.
VELK_API int VelkFlush(int handle) { return FileCall(handle, NotBuilt); }

// ---- File creation ----

VELK_API int VelkFileCreate(int service, const char* path, int, unsigned int, unsigned int,
                            unsigned int, const char*, unsigned int, unsigned int, unsigned char) {
  // A null path is an invalid argument here, whereas VelkOpen reports it as no such file. The
  // other creation settings are unnamed and go untested.
  if (path == nullptr) return kInvalidArgument;
  return ServiceCall(service, NotBuilt);
}

// ---- Locks and passwords ----

VELK_API int VelkFileLock(int handle) { return FileCall(handle, NotBuilt); }

// Fails like the lock call, so neither of the pair changes a lock.
VELK_API int VelkFileUnlock(int handle) { return FileCall(handle, NotBuilt); }

VELK_API int VelkRecordUnlock(int handle) { return FileCall(handle, NotBuilt); }

VELK_API int VelkPasswordSet(int handle, const char* password, size_t length, unsigned char) {
  // Length first, then pointer: 181 with a null password gives the string-length error, 180 with a
  // null password the control-argument error.
  if (length > 180) return velk::ReturnCodeOf(velk::kErrStringLength);
  if (password == nullptr) return velk::ReturnCodeOf(velk::kErrInvalidControlArgument);
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkPasswordCopy(int handle, int sourceHandle) {
  return FileCall(handle, [&](ServiceRecord& call) {
    const int found = velk::FindSecondChannel(call, sourceHandle);
    if (found != velk::kNoError) velk::RaiseError(found);
    return NotBuilt(call);
  });
}

VELK_API int VelkPasswordRemove(int handle) { return FileCall(handle, NotBuilt); }

// ---- Maintenance and information ----

VELK_API int VelkErase(int service, const char* path) {
  // The path is only tested for null; it is neither looked up nor removed.
  if (path == nullptr) return kInvalidArgument;
  return ServiceCall(service, NotBuilt);
}

VELK_API int VelkPurge(int handle) { return FileCall(handle, NotBuilt); }

VELK_API int VelkGetFileTime(int handle, uint64_t* time, int which) {
  // The range test comes before the null test, so a bad `which` hides a null `time`. Values 0 to 2
  // pass.
  if (which < 0 || which > 2) return velk::ReturnCodeOf(velk::kErrInvalidOption);
  if (time == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkSetFileTime(int handle, uint64_t, int which) {
  // The same 0 to 2 range as for reading a time; the new time is ignored.
  if (which < 0 || which > 2) return velk::ReturnCodeOf(velk::kErrInvalidOption);
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkGetFileInfo(int handle, int, int* value) {
  // `*value` stays as the caller left it, since the body raises before any result exists.
  if (value == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkGetDictionaryInfo(int handle, void*, size_t* size, int) {
  // The buffer is unnamed, so a null one passes; only `size` is required.
  if (size == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkDictionaryRead(int handle, int, void*, size_t* size) {
  if (size == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkDictionaryWrite(int handle, int, const void* data, int length) {
  // Null data is refused unless the length is 0, so an empty element can be passed as null and 0.
  if (data == nullptr && length != 0) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkDictionaryRemove(int handle, int) { return FileCall(handle, NotBuilt); }

VELK_API int VelkGetKeyLayout(int handle, char*, size_t* size) {
  // `*size` is neither read nor changed; only the pointer is tested.
  if (size == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkGetRawKeyLayout(int handle, void*, size_t* size) {
  if (size == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

// The step count is ignored, so even 0 steps fails with error 98 and not with a quiet success.
VELK_API int VelkExecuteDirection(int handle, int) { return FileCall(handle, NotBuilt); }

}  // extern "C"
