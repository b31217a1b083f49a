#include "core/call_frame.h"

#include <mutex>
#include <system_error>

#include "store/file_control.h"
#include "store/library_settings.h"
#include "store/update_protocol.h"

namespace velk {
namespace {

void Hold(std::unique_lock<std::mutex>& hold, std::mutex& mutex) {
  if (!store::Multithreaded() || hold.owns_lock()) return;
  try {
    hold = std::unique_lock<std::mutex>(mutex);
  } catch (const std::system_error&) {
    RaiseError(kErrResourceLock);
  }
}

void Release(std::unique_lock<std::mutex>& hold) noexcept {
  if (hold.owns_lock()) hold.unlock();
  hold = std::unique_lock<std::mutex>();
}

// Hands on an ownership the failed call still holds; an error of the hand-on
// replaces the call's error.
void HandOnHeld(ServiceRecord& service, store::FileControl* file, bool& owns) noexcept {
  if (!owns) return;
  owns = false;
  try {
    file->ownership.HandOn(service.wakeSignal);
  } catch (...) {
    service.callError = ErrorNumberOfCurrentException();
  }
}

// The files whose work a call ends: its current file and a second file of
// another FileControl. A remote service's files have no local state.
template <class Step>
void ForEachCallFile(ServiceRecord& service, Step step) {
  if (service.isRemote) return;
  if (service.currentFile != nullptr) step(*service.currentFile);
  if (service.secondFile != nullptr && service.secondFile != service.currentFile) {
    step(*service.secondFile);
  }
}

}  // namespace

void EndFileWork(ServiceRecord& service) {
  ForEachCallFile(service, [](store::FileControl& file) { store::EndCall(file); });
}

int EndFailedCall(ServiceRecord& service, int errorNumber) noexcept {
  ForEachCallFile(service, [](store::FileControl& file) noexcept {
    try {
      store::EndCall(file, true);
    } catch (...) {
    }
  });
  Release(service.openListHold);
  Release(service.handleTableHold);
  service.callError = errorNumber;
  HandOnHeld(service, service.currentFile, service.ownsFile);
  // A second file is held only by VelkPasswordCopy; leaving it owned would
  // block every later call on that file.
  HandOnHeld(service, service.secondFile, service.ownsSecondFile);
  service.currentFile = nullptr;
  service.currentChannel = nullptr;
  service.secondFile = nullptr;
  service.secondChannel = nullptr;
  service.inCall = false;
  return ReturnCodeOf(service.callError);
}

int EndCall(ServiceRecord& service, int result) noexcept {
  try {
    ReleaseCall(service);
    return result;
  } catch (...) {
    service.inCall = false;
    return ReturnCodeOf(ErrorNumberOfCurrentException());
  }
}

void HoldHandleTable(ServiceRecord& service) {
  Hold(service.handleTableHold, store::HandleTableMutex());
}

void ReleaseHandleTable(ServiceRecord& service) noexcept { Release(service.handleTableHold); }

void HoldOpenList(ServiceRecord& service) { Hold(service.openListHold, store::OpenListMutex()); }

void ReleaseOpenList(ServiceRecord& service) noexcept { Release(service.openListHold); }

}  // namespace velk
