// File maintenance and information. The handle calls check their plain
// arguments and make one call of the handle's backend; erasing a path works
// on the service: a remote service's goes to its request (remote_calls.h), a
// local one's is maintenance.cc.
#include "core/call_frame.h"
#include "core/handle_arguments.h"
#include "core/lookup.h"
#include "core/maintenance.h"
#include "core/remote_calls.h"
#include "store/file_control.h"
#include "velk.h"

namespace {

using velk::FileCall;
using velk::kInvalidArgument;
using velk::ServiceCall;
using velk::ServiceRecord;

// Stores `value` in `*out` when the call succeeded (after its release), and
// passes its result on.
template <class T>
int Deliver(T* out, const T& value, int result) {
  // Failures arrive as the complement of the error number, so even error 0 is negative (-1) and
  // fails this test. The caller's variable then keeps its old value.
  if (result >= 0) *out = value;
  return result;
}

}  // namespace

extern "C" {

VELK_API int VelkErase(int service, const char* path) {
  if (path == nullptr) return kInvalidArgument;
  return ServiceCall(service, [&](ServiceRecord& call) {
    // The remote branch leaves before the handle table is held, so waiting for a remote service
    // does not hold up opens on other threads, which need the same table.
    if (call.isRemote) return velk::RemoteErase(call, path);
    velk::HoldHandleTable(call);
    velk::EraseLocal(path);
    velk::ReleaseHandleTable(call);
    return 1;
  });
}

VELK_API int VelkPurge(int handle) {
  return FileCall(handle, [&](ServiceRecord& call) {
    // The backend gets the call's turn along with the channel, just as an open in clear mode
    // passes it when it purges the new handle.
    velk::BackendOf(call).Purge(velk::ChannelOf(call), velk::TurnOf(call));
    return 1;
  });
}

VELK_API int VelkGetFileTime(int handle, uint64_t* time, int which) {
  // The selector is tested before the pointer: `which` 3 with a null `time` gives the option
  // error, not the argument error.
  if (which < 0 || which > 2) return velk::ReturnCodeOf(velk::kErrInvalidOption);
  if (time == nullptr) return kInvalidArgument;
  uint64_t result = 0;
  // Deliver must take `result` by reference. Its arguments may be evaluated in either order, but
  // the value is read only inside Deliver, when FileCall has finished. Passed by value, it could
  // be copied while still 0.
  return Deliver(time, result, FileCall(handle, [&](ServiceRecord& call) {
    result = velk::BackendOf(call).GetFileTime(velk::ChannelOf(call), which);
    return 1;
  }));
}

VELK_API int VelkSetFileTime(int handle, uint64_t time, int which) {
  // Only 0, 1 and 2 get through; the time itself goes to the backend unchecked.
  if (which < 0 || which > 2) return velk::ReturnCodeOf(velk::kErrInvalidOption);
  return FileCall(handle, [&](ServiceRecord& call) {
    velk::BackendOf(call).SetFileTime(velk::ChannelOf(call), time, which);
    return 1;
  });
}

VELK_API int VelkGetFileInfo(int handle, int which, int* value) {
  if (value == nullptr) return kInvalidArgument;
  int result = 0;
  // `which` is not tested here; the backend receives it as given. The local `result` keeps the
  // caller's variable untouched until the call has ended.
  return Deliver(value, result, FileCall(handle, [&](ServiceRecord& call) {
    result = velk::BackendOf(call).GetFileInfo(velk::ChannelOf(call), which);
    return 1;
  }));
}

VELK_API int VelkGetDictionaryInfo(int handle, void* buffer, size_t* size, int which) {
  // Only the size pointer is required. The buffer, null or not, goes straight to the backend
  // together with `size`, with no local copy in between as the calls through Deliver have.
  if (size == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    velk::BackendOf(call).GetDictionaryInfo(velk::ChannelOf(call), buffer, size, which);
    return 1;
  });
}

VELK_API int VelkDictionaryRead(int handle, int element, void* buffer, size_t* size) {
  if (size == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    velk::BackendOf(call).DictionaryRead(velk::ChannelOf(call), element, buffer, size);
    return 1;
  });
}

VELK_API int VelkDictionaryWrite(int handle, int element, const void* data, int length) {
  // Null data is allowed only with length 0: null with 0 passes, null with 5 fails, and a length
  // of -1 fails whatever the pointer.
  if ((data == nullptr && length != 0) || length < 0) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    velk::BackendOf(call).DictionaryWrite(velk::ChannelOf(call), element, velk::store::CallerBytes{data, length});
    return 1;
  });
}

VELK_API int VelkDictionaryRemove(int handle, int element) {
  return FileCall(handle, [&](ServiceRecord& call) {
    velk::BackendOf(call).DictionaryRemove(velk::ChannelOf(call), element);
    return 1;
  });
}

VELK_API int VelkGetKeyLayout(int handle, char* buffer, size_t* size) {
  // The same rule as for the dictionary reads: `size` must be there, while a null `buffer` is left
  // to the backend.
  if (size == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    velk::BackendOf(call).GetKeyLayout(velk::ChannelOf(call), buffer, size);
    return 1;
  });
}

VELK_API int VelkGetRawKeyLayout(int handle, void* buffer, size_t* size) {
  if (size == nullptr) return kInvalidArgument;
  return FileCall(handle, [&](ServiceRecord& call) {
    velk::BackendOf(call).GetRawKeyLayout(velk::ChannelOf(call), buffer, size);
    return 1;
  });
}

VELK_API int VelkExecuteDirection(int handle, int steps) {
  return FileCall(handle, [&](ServiceRecord& call) {
    // `steps` has no range check here, so zero and negative counts reach the backend too.
    velk::BackendOf(call).ExecuteDirection(velk::ChannelOf(call), steps);
    return 1;
  });
}

}  // extern "C"
