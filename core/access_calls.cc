// The record access calls. Each checks its plain arguments, finds the handle
// and makes one call of the handle's backend; results reach the caller's
// structure or variable only once the call has been released (the key of
// VelkGetKey is copied into the caller's buffer before that).
#include "core/call_frame.h"
#include "core/handle_arguments.h"
#include "core/lookup.h"
#include "velk.h"

namespace {

using velk::BackendOf;
using velk::ChannelOf;
using velk::FileCall;
using velk::kInvalidArgument;
using velk::ServiceRecord;

// A key structure whose bytes are missing is refused like a null pointer.
bool KeyMissing(const DataRef* key) { return key == nullptr || (key->length > 0 && key->data == nullptr); }

// Stores `value` in `*out` when the call succeeded, and passes its result on.
template <class T>
int Deliver(T* out, const T& value, int result) {
  if (result >= 0) *out = value;
  return result;
}

}  // namespace

extern "C" {

VELK_API int VelkRead(int handle, DataRef* record, int readMode) {
  if (record == nullptr || readMode == 4) return kInvalidArgument;
  DataRef result{};
  return Deliver(record, result, FileCall(handle, [&](ServiceRecord& call) {
    result = velk::HandOut(BackendOf(call).Read(ChannelOf(call), readMode));
    return 1;
  }));
}

VELK_API int VelkKeyRead(int handle, DataRef* record, const DataRef* key, int keyNumber, int readMode) {
  if (record == nullptr || KeyMissing(key)) return kInvalidArgument;
  DataRef result{};
  return Deliver(record, result, FileCall(handle, [&](ServiceRecord& call) {
    const int32_t number = velk::KeyNumberOf(call, keyNumber);
    result = velk::HandOut(BackendOf(call).KeyRead(ChannelOf(call), velk::CallerBytesOf(key), number, readMode));
    return 1;
  }));
}

VELK_API int VelkIndexRead(int handle, DataRef* record, uint64_t index, int readMode) {
  if (record == nullptr) return kInvalidArgument;
  DataRef result{};
  return Deliver(record, result, FileCall(handle, [&](ServiceRecord& call) {
    const uint32_t checked = velk::CheckedIndex(index);
    velk::TakeIndex(ChannelOf(call), checked);
    result = velk::HandOut(BackendOf(call).IndexRead(ChannelOf(call), checked, readMode));
    return 1;
  }));
}

VELK_API int VelkRecordRead(int handle, DataRef* record, int recordNumber, int keyNumber, int readMode) {
  if (record == nullptr) return kInvalidArgument;
  DataRef result{};
  return Deliver(record, result, FileCall(handle, [&](ServiceRecord& call) {
    if (recordNumber < 1) velk::RaiseError(velk::kErrRange);
    result = velk::HandOut(BackendOf(call).RecordRead(ChannelOf(call), recordNumber, keyNumber, readMode));
    return 1;
  }));
}

VELK_API int VelkGetKey(int handle, DataRef* key, int keyNumber, int which) {
  if (key == nullptr || key->data == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    BackendOf(call).GetKey(ChannelOf(call), velk::store::KeyBuffer{key->data, &key->length}, keyNumber, which);
    return 1;
  });
}

VELK_API int VelkKeySeek(int handle, const DataRef* key, int keyNumber) {
  if (KeyMissing(key)) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    BackendOf(call).KeySeek(ChannelOf(call), velk::CallerBytesOf(key), keyNumber);
    return 1;
  });
}

VELK_API int VelkPositionSeek(int handle, uint64_t position) {
  return FileCall(handle, [&](ServiceRecord& call) {
    BackendOf(call).PositionSeek(ChannelOf(call), velk::CheckedIndex(position));
    return 1;
  });
}

// The handle's current index as the last index call set it; no file access.
VELK_API int VelkGetPosition(int handle, int64_t* position) {
  if (position == nullptr) return kInvalidArgument;
  int64_t result = 0;
  return Deliver(position, result, FileCall(handle, [&](ServiceRecord& call) {
    result = ChannelOf(call).currentIndex;
    return 1;
  }));
}

VELK_API int VelkGetNextPosition(int handle, int keyNumber, int64_t* position) {
  if (position == nullptr) return kInvalidArgument;
  int64_t result = 0;
  return Deliver(position, result, FileCall(handle, [&](ServiceRecord& call) {
    result = BackendOf(call).NextPosition(ChannelOf(call), keyNumber);
    return 1;
  }));
}

VELK_API int VelkGetKeyPosition(int handle, const DataRef* key, int keyNumber, int64_t* position) {
  if (KeyMissing(key) || position == nullptr) return kInvalidArgument;
  int64_t result = 0;
  return Deliver(position, result, FileCall(handle, [&](ServiceRecord& call) {
    result = BackendOf(call).KeyPosition(ChannelOf(call), velk::CallerBytesOf(key), keyNumber);
    return 1;
  }));
}

VELK_API int VelkGetRecordNumber(int handle, int* recordNumber, int keyNumber) {
  if (recordNumber == nullptr) return kInvalidArgument;
  int result = 0;
  return Deliver(recordNumber, result, FileCall(handle, [&](ServiceRecord& call) {
    result = BackendOf(call).RecordNumber(ChannelOf(call), keyNumber);
    return 1;
  }));
}

}  // extern "C"
