// Locks and passwords. The whole-file and record locks of local files are
// file_locks.cc.
#include "core/call_frame.h"
#include "core/file_locks.h"
#include "core/lookup.h"
#include "core/password_calls.h"
#include "core/remote_calls.h"
#include "velk.h"

namespace {

using velk::FileCall;
using velk::kInvalidArgument;
using velk::ServiceCall;
using velk::ServiceRecord;

}  // namespace

extern "C" {

VELK_API int VelkFileLock(int handle) {
  return FileCall(handle, [&](ServiceRecord& call) {
    if (!velk::FileLockNeeded(call)) return 1;
    if (call.isRemote) return velk::RemoteFileLock(call);
    velk::FileLockLocal(call);
    return 1;
  });
}

VELK_API int VelkFileUnlock(int handle) {
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteFileUnlock(call);
    velk::FileUnlockLocal(call);
    return 1;
  });
}

VELK_API int VelkRecordUnlock(int handle) {
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemoteRecordUnlock(call);
    velk::RecordUnlockLocal(call);
    return 1;
  });
}

VELK_API int VelkPasswordSet(int handle, const char* password, size_t length,
                            unsigned char protectionType) {
  if (length > 180) return velk::ReturnCodeOf(velk::kErrStringLength);
  if (password == nullptr) return velk::ReturnCodeOf(velk::kErrInvalidControlArgument);
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemotePasswordSet(call, password, length, protectionType);
    return velk::PasswordSetLocal(call, password, length, protectionType);
  });
}

VELK_API int VelkPasswordCopy(int handle, int sourceHandle) {
  return FileCall(handle, [&](ServiceRecord& call) {
    velk::FindSecondChannel(call, sourceHandle);
    if (call.isRemote) return velk::RemotePasswordCopy(call);
    return velk::PasswordCopyLocal(call);
  });
}

VELK_API int VelkPasswordRemove(int handle) {
  return FileCall(handle, [&](ServiceRecord& call) {
    if (call.isRemote) return velk::RemotePasswordRemove(call);
    return velk::PasswordRemoveLocal(call);
  });
}

}  // extern "C"
