// The record access calls. Calls whose work is not built yet make their
// plain argument checks and their service or handle lookup as the finished
// function will, then fail with error 98 ("Feature not yet implemented", -99)
// inside the call frame (NotBuilt); none pretends to succeed.
#include "core/call_frame.h"
#include "core/lookup.h"
#include "core/not_built.h"
#include "velk.h"

namespace {

using velk::FileCall;
using velk::kInvalidArgument;
using velk::NotBuilt;
using velk::ServiceCall;
using velk::ServiceRecord;

}  // namespace

extern "C" {

VELK_API int VelkRead(int handle, DataRef* record, int readMode) {
  if (record == nullptr || readMode == 4) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkKeyRead(int handle, DataRef* record, const DataRef* key, int, int) {
  if (record == nullptr || key == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkIndexRead(int handle, DataRef* record, uint64_t, int) {
  if (record == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkRecordRead(int handle, DataRef* record, int, int, int) {
  if (record == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkGetKey(int handle, DataRef* key, int, int) {
  if (key == nullptr || key->data == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkKeySeek(int handle, const DataRef* key, int) {
  if (key == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkPositionSeek(int handle, uint64_t) { return FileCall(handle, NotBuilt); }

VELK_API int VelkGetPosition(int handle, int64_t* position) {
  if (position == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkGetNextPosition(int handle, int, int64_t* position) {
  if (position == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkGetKeyPosition(int handle, const DataRef* key, int, int64_t* position) {
  if (key == nullptr || position == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

VELK_API int VelkGetRecordNumber(int handle, int* recordNumber, int) {
  if (recordNumber == nullptr) return kInvalidArgument;
  return FileCall(handle, NotBuilt);
}

}  // extern "C"
