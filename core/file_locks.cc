/*
 * Keeps the process-wide timing of a reopen and decides whether a file lock still has work to do.
 */
#include "core/file_locks.h"

#include "base/error.h"
#include "core/service_record.h"
#include "store/file_control.h"

namespace velk {

ReopenTiming& FileLockReopenTiming() {
  static ReopenTiming timing;
  return timing;
}

bool FileLockNeeded(const ServiceRecord& call) {
  const store::FileControl& file = *call.currentFile;
  if (file.handleCount == 1 && (file.flags & store::kFlagExclusiveUse)) return false;
  // With two handles this raises even when kFlagExclusiveUse is set.
  if (file.handleCount > 1) RaiseError(kErrBusy);
  return true;
}

}  // namespace velk
