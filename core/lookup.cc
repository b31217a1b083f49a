#include "core/lookup.h"

#include <mutex>
#include <thread>

#include "core/error.h"
#include "core/library_state.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/library_settings.h"

namespace velk {
namespace {

struct FoundEntry {
  store::Channel* channel = nullptr;
  ServiceRecord* service = nullptr;
  store::FileControl* file = nullptr;
};

FoundEntry ScanChannelTable(int32_t handle) {
  for (store::Channel& entry : store::ChannelTable()) {
    if (entry.handle == handle) {
      // An entry being filled by an open has its number before its service
      // and file; it is not open yet.
      if (entry.service == nullptr || entry.file == nullptr) return {};
      return {&entry, static_cast<ServiceRecord*>(entry.service), entry.file};
    }
  }
  return {};
}

}  // namespace

ServiceRecord* FindService(int32_t serviceNumber) {
  if (!LibraryUsable() || serviceNumber == 0) return nullptr;
  LibraryState& library = Library();
  ServiceRecord* found = nullptr;
  {
    std::unique_lock<std::mutex> lock = LockServiceList();
    for (ServiceRecord* service = library.firstService; service != nullptr;
         service = service->next) {
      if (service->serviceNumber == serviceNumber) {
        found = service;
        break;
      }
    }
    if (found == nullptr) return nullptr;
    if (found->ownerThread == std::thread::id()) found->ownerThread = std::this_thread::get_id();
    if (found->ownerThread != std::this_thread::get_id()) return nullptr;
  }
  found->inCall = true;
  found->scratch.Reset();
  return found;
}

ChannelLookup FindChannel(int32_t handle, bool handleTableHeld) {
  if (!LibraryUsable() || handle == 0) return {};
  FoundEntry found;
  if (handleTableHeld) {
    found = ScanChannelTable(handle);
  } else {
    store::LibraryLock lock(store::HandleTableMutex());
    found = ScanChannelTable(handle);
  }
  if (found.channel == nullptr) return {};
  ServiceRecord& service = *found.service;
  const bool multithreaded = store::Multithreaded();
  // The affinity test comes before any write to the record: another thread's
  // call may be running on it.
  if (multithreaded && service.ownerThread != std::this_thread::get_id()) return {};
  service.currentFile = found.file;
  service.callError = 0;
  if (multithreaded) {
    const int taken = found.file->ownership.Take(service.wakeSignal);
    if (taken != kNoError) {
      service.callError = taken;
      service.currentFile = nullptr;
      return {&service, taken};
    }
    service.ownsFile = true;
  }
  found.file->channel = found.channel;
  service.currentChannel = found.channel;
  service.args.callMode = 0;
  service.scratch.Reset();
  service.inCall = true;
  return {&service, kNoError};
}

int FindSecondChannel(ServiceRecord& service, int32_t handle) {
  if (!LibraryUsable() || handle == 0) return kErrInvalidHandle;
  FoundEntry found;
  {
    store::LibraryLock lock(store::HandleTableMutex());
    found = ScanChannelTable(handle);
  }
  if (found.channel == nullptr) return kErrInvalidHandle;
  const bool multithreaded = store::Multithreaded();
  if (multithreaded && found.service != &service) return kErrInvalidHandle;
  service.secondFile = found.file;
  service.secondChannel = found.channel;
  // Two handles of one file share one FileControl, whose ownership the call
  // holds already; queueing for it again would wait for ever.
  if (multithreaded && found.file != service.currentFile) {
    const int taken = found.file->ownership.Take(service.wakeSignal);
    if (taken != kNoError) {
      service.callError = taken;
      return taken;
    }
    service.ownsSecondFile = true;
  }
  return kNoError;
}

int ReleaseCall(ServiceRecord& service) noexcept {
  if (service.ownsFile) {
    const int handed = service.currentFile->ownership.HandOn(service.wakeSignal);
    if (handed != kNoError) return handed;
    service.ownsFile = false;
  }
  service.currentFile = nullptr;
  service.currentChannel = nullptr;
  if (service.ownsSecondFile) {
    const int handed = service.secondFile->ownership.HandOn(service.wakeSignal);
    if (handed != kNoError) return handed;
    service.ownsSecondFile = false;
  }
  service.secondFile = nullptr;
  service.secondChannel = nullptr;
  service.inCall = false;
  return kNoError;
}

}  // namespace velk
