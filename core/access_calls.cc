// The record access calls. Each checks its plain arguments, finds the handle
// and makes one call of the handle's backend; results reach the caller's
// structure or variable only once the call has been released (the key of
// VelkGetKey is copied into the caller's buffer before that). A lookup that
// finds nothing (not found, end of file) comes back from the backend as a
// miss and ends the call as a raised error would, at a fraction of the cost.
#include "core/call_frame.h"
#include "core/handle_arguments.h"
#include "core/lookup.h"
#include "velk.h"

namespace {

using velk::BackendOf;
using velk::ChannelOf;
using velk::FileCall;
using velk::kInvalidArgument;
using velk::OrMiss;
using velk::ServiceRecord;

// A key structure whose bytes are missing is refused like a null pointer.
bool KeyMissing(const DataRef* key) { return key == nullptr || (key->length > 0 && key->data == nullptr); }

// A call body's result: 1 once `take` has the value found, or the miss.
template <class T, class Take>
OrMiss<int> Taken(const OrMiss<T>& found, Take take) {
  if (found.missed()) return found.miss();
  take(*found);
  return 1;
}

OrMiss<int> Done(const OrMiss<void>& done) {
  if (done.missed()) return done.miss();
  return 1;
}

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
    return Taken(BackendOf(call).Read(ChannelOf(call), readMode), [&](auto found) { result = velk::HandOut(found); });
  }));
}

VELK_API int VelkKeyRead(int handle, DataRef* record, const DataRef* key, int keyNumber, int readMode) {
  if (record == nullptr || KeyMissing(key)) return kInvalidArgument;
  DataRef result{};
  return Deliver(record, result, FileCall(handle, [&](ServiceRecord& call) {
    const int32_t number = velk::KeyNumberOf(call, keyNumber);
    return Taken(BackendOf(call).KeyRead(ChannelOf(call), velk::CallerBytesOf(key), number, readMode),
                 [&](auto found) { result = velk::HandOut(found); });
  }));
}

VELK_API int VelkIndexRead(int handle, DataRef* record, uint64_t index, int readMode) {
  if (record == nullptr) return kInvalidArgument;
  DataRef result{};
  return Deliver(record, result, FileCall(handle, [&](ServiceRecord& call) {
    const uint32_t checked = velk::CheckedIndex(index);
    velk::TakeIndex(ChannelOf(call), checked);
    return Taken(BackendOf(call).IndexRead(ChannelOf(call), checked, readMode),
                 [&](auto found) { result = velk::HandOut(found); });
  }));
}

VELK_API int VelkRecordRead(int handle, DataRef* record, int recordNumber, int keyNumber, int readMode) {
  if (record == nullptr) return kInvalidArgument;
  DataRef result{};
  return Deliver(record, result, FileCall(handle, [&](ServiceRecord& call) {
    if (recordNumber < 1) velk::RaiseError(velk::kErrRange);
    return Taken(BackendOf(call).RecordRead(ChannelOf(call), recordNumber, keyNumber, readMode),
                 [&](auto found) { result = velk::HandOut(found); });
  }));
}

VELK_API int VelkGetKey(int handle, DataRef* key, int keyNumber, int which) {
  if (key == nullptr || key->data == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    return Done(BackendOf(call).GetKey(ChannelOf(call), velk::store::KeyBuffer{key->data, &key->length}, keyNumber,
                                       which));
  });
}

VELK_API int VelkKeySeek(int handle, const DataRef* key, int keyNumber) {
  if (KeyMissing(key)) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    return Done(BackendOf(call).KeySeek(ChannelOf(call), velk::CallerBytesOf(key), keyNumber));
  });
}

VELK_API int VelkPositionSeek(int handle, uint64_t position) {
  return FileCall(handle, [&](ServiceRecord& call) {
    return Done(BackendOf(call).PositionSeek(ChannelOf(call), velk::CheckedIndex(position)));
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
    return Taken(BackendOf(call).NextPosition(ChannelOf(call), keyNumber), [&](int64_t found) { result = found; });
  }));
}

VELK_API int VelkGetKeyPosition(int handle, const DataRef* key, int keyNumber, int64_t* position) {
  if (KeyMissing(key) || position == nullptr) return kInvalidArgument;
  int64_t result = 0;
  return Deliver(position, result, FileCall(handle, [&](ServiceRecord& call) {
    return Taken(BackendOf(call).KeyPosition(ChannelOf(call), velk::CallerBytesOf(key), keyNumber),
                 [&](int64_t found) { result = found; });
  }));
}

VELK_API int VelkGetRecordNumber(int handle, int* recordNumber, int keyNumber) {
  if (recordNumber == nullptr) return kInvalidArgument;
  int result = 0;
  return Deliver(recordNumber, result, FileCall(handle, [&](ServiceRecord& call) {
    return Taken(BackendOf(call).RecordNumber(ChannelOf(call), keyNumber), [&](int found) { result = found; });
  }));
}

}  // extern "C"
