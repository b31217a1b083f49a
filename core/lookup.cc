#include "core/lookup.h"

#include <mutex>
#include <thread>

#include "base/error.h"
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

// Handle HandleBase() + i names entry i: one look, however large the table.
FoundEntry ScanChannelTable(int32_t handle) {
  std::vector<store::Channel>& table = store::ChannelTable();
  const int64_t index = int64_t{handle} - HandleBase();
  if (index < 0 || index >= static_cast<int64_t>(table.size())) return {};
  store::Channel& entry = table[static_cast<size_t>(index)];
  // An entry being filled by an open has its number before its service and
  // file; it is not open yet.
  if (entry.handle != handle || entry.service == nullptr || entry.file == nullptr) return {};
  return {&entry, static_cast<ServiceRecord*>(entry.service), entry.file};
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
    try {
      found.file->ownership.Take(service.wakeSignal);
    } catch (...) {
      service.callError = ErrorNumberOfCurrentException();
      service.currentFile = nullptr;
      throw;
    }
    service.ownsFile = true;
  }
  found.file->channel = found.channel;
  service.currentChannel = found.channel;
  service.scratch.Reset();
  service.inCall = true;
  return {&service};
}

void FindSecondChannel(ServiceRecord& service, int32_t handle) {
  if (!LibraryUsable() || handle == 0) RaiseError(kErrInvalidHandle);
  const bool multithreaded = store::Multithreaded();
  store::FileControl* const first = service.currentFile;
  // Every other call takes the handle-table mutex before a file's ownership
  // (an open waits for a shared file while it holds the mutex). Taking the
  // mutex while owning a file would invert that order, so the call gives
  // its file back for the lookup and takes both files again afterwards, in
  // address order, so that two calls crossing one pair of files queue in the
  // same order instead of each holding what the other waits for. Nothing of
  // the call has touched the file yet.
  if (multithreaded && service.ownsFile) {
    service.ownsFile = false;
    first->ownership.HandOn(service.wakeSignal);
  }
  FoundEntry found;
  {
    store::LibraryLock lock(store::HandleTableMutex());
    found = ScanChannelTable(handle);
  }
  const bool usable = found.channel != nullptr && (!multithreaded || found.service == &service);
  if (usable) {
    service.secondFile = found.file;
    service.secondChannel = found.channel;
  }
  if (!multithreaded) {
    if (!usable) RaiseError(kErrInvalidHandle);
    return;
  }

  // Two handles of one file share one FileControl: it is taken once.
  store::FileControl* const second = usable && found.file != first ? found.file : nullptr;
  store::FileControl* const order[2] = {second != nullptr && second < first ? second : first,
                                        second != nullptr && second < first ? first : second};
  for (store::FileControl* file : order) {
    if (file == nullptr) continue;
    file->ownership.Take(service.wakeSignal);
    (file == first ? service.ownsFile : service.ownsSecondFile) = true;
  }
  first->channel = service.currentChannel;
  if (!usable) RaiseError(kErrInvalidHandle);
}

void ReleaseCall(ServiceRecord& service) {
  // Both files are handed on even when the first hand-on fails: a file left
  // owned would block every later call on it.
  FirstError first;
  if (service.ownsFile) {
    first.Run([&] {
      service.currentFile->ownership.HandOn(service.wakeSignal);
      service.ownsFile = false;
    });
  }
  if (service.ownsSecondFile) {
    first.Run([&] {
      service.secondFile->ownership.HandOn(service.wakeSignal);
      service.ownsSecondFile = false;
    });
  }
  first.RaiseIfFailed();
  service.currentFile = nullptr;
  service.currentChannel = nullptr;
  service.secondFile = nullptr;
  service.secondChannel = nullptr;
  service.inCall = false;
}

}  // namespace velk
