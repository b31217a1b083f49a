// Locks and passwords: each call finds the handle and makes one call of its
// backend.
#include <span>

#include "core/call_frame.h"
#include "core/file_locks.h"
#include "core/handle_arguments.h"
#include "core/lookup.h"
#include "store/library_settings.h"
#include "velk.h"

namespace {

using velk::BackendOf;
using velk::ChannelOf;
using velk::FileCall;
using velk::ServiceRecord;

// How this call's lock steps wait.
velk::store::LockWait WaitOf(ServiceRecord& call) {
  // The round count and pause come from the library's reopen timing, while the turn belongs to
  // this call, so the wait is put together anew for each lock step.
  const velk::ReopenTiming& timing = velk::FileLockReopenTiming();
  return {velk::TurnOf(call), timing.rounds, timing.pauseMilliseconds};
}

}  // namespace

extern "C" {

VELK_API int VelkFileLock(int handle) {
  return FileCall(handle, [&](ServiceRecord& call) {
    // A file that needs no lock counts as success: the call returns 1 without reaching the
    // backend.
    if (!velk::FileLockNeeded(call)) return 1;
    BackendOf(call).FileLock(ChannelOf(call), WaitOf(call));
    return 1;
  });
}

VELK_API int VelkFileUnlock(int handle) {
  return FileCall(handle, [&](ServiceRecord& call) {
    BackendOf(call).FileUnlock(ChannelOf(call), WaitOf(call));
    return 1;
  });
}

VELK_API int VelkRecordUnlock(int handle) {
  return FileCall(handle, [&](ServiceRecord& call) {
    BackendOf(call).RecordUnlock(ChannelOf(call));
    return 1;
  });
}

VELK_API int VelkPasswordSet(int handle, const char* password, size_t length,
                            unsigned char protectionType) {
  // The length is tested before the pointer, so a null password with length 181 gives the
  // string-length error. Length 180 still passes, and so does 0 with a non-null pointer, which
  // hands on an empty span.
  if (length > 180) return velk::ReturnCodeOf(velk::kErrStringLength);
  if (password == nullptr) return velk::ReturnCodeOf(velk::kErrInvalidControlArgument);
  return FileCall(handle, [&](ServiceRecord& call) {
    // The span only points at the caller's bytes, and the length alone bounds them: no terminating
    // zero is looked for.
    const std::span<const uint8_t> bytes{reinterpret_cast<const uint8_t*>(password), length};
    BackendOf(call).PasswordSet(ChannelOf(call), bytes, protectionType);
    return 1;
  });
}

VELK_API int VelkPasswordCopy(int handle, int sourceHandle) {
  return FileCall(handle, [&](ServiceRecord& call) {
    // This must come before any work on the file. In multithreaded mode the lookup gives up the
    // first file's ownership and takes it again, and it raises if the source is not found, so
    // `secondChannel` is set when the next line reads it.
    velk::FindSecondChannel(call, sourceHandle);
    BackendOf(call).PasswordCopy(ChannelOf(call), *call.secondChannel);
    return 1;
  });
}

VELK_API int VelkPasswordRemove(int handle) {
  return FileCall(handle, [&](ServiceRecord& call) {
    BackendOf(call).PasswordRemove(ChannelOf(call));
    return 1;
  });
}

}  // extern "C"
