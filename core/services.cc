// VelkCreateService and VelkDestroyService.
#include <memory>
#include <thread>

#include "core/call_frame.h"
#include "core/close_channel.h"
#include "core/library_state.h"
#include "core/lookup.h"
#include "remote/connection.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/library_settings.h"
#include "velk.h"

namespace velk {
namespace {

// Closes every handle of `service`, in channel table order, under
// HandleTableMutex. Raises the error that stopped it (the file's ownership
// could not be taken); the handles closed so far stay closed.
void CloseServiceChannels(ServiceRecord& service) {
  HoldHandleTable(service);
  const bool multithreaded = store::Multithreaded();
  for (store::Channel& entry : store::ChannelTable()) {
    if (entry.handle == 0 || entry.service != &service) continue;
    store::FileControl* file = entry.file;
    if (file != nullptr) {
      service.currentFile = file;
      if (multithreaded) {
        file->ownership.Take(service.wakeSignal);
        service.ownsFile = true;
      }
      file->channel = &entry;
      service.currentChannel = &entry;
      service.scratch.Reset();
      CloseChannel(service);
    }
    // The loop still runs as one call on the service.
    service.inCall = true;
    entry = store::Channel{};
  }
  ReleaseHandleTable(service);
}

}  // namespace
}  // namespace velk

extern "C" VELK_API int VelkCreateService(int* service, const char* host, unsigned int port,
                                          int useTls, const char* caFile,
                                          const char* setupText1, const char* setupText2) {
  using namespace velk;
  if (service == nullptr) return kInvalidArgument;
  return GuardedCall([&] {
    LibraryState& library = Library();
    if (!library.active.load()) return ReturnCodeOf(kErrNotActive);
    if (library.shutDown.load()) return ReturnCodeOf(kErrShutDown);
    // Zero-filled record and scratch area; std::bad_alloc returns -34.
    auto record = std::make_unique<ServiceRecord>();
    if (host != nullptr && port != 0) {
#ifdef VELK_WITHOUT_REMOTE
      // Built without remote support: no service is made.
      return ReturnCodeOf(kErrNotImplemented);
#endif
      // A remote service: connection, token handshake, set-up request and
      // keep-alive thread. A failed set-up leaves nothing behind.
      record->remote = std::make_unique<remote::RemoteService>();
      if (!remote::ReserveMessageBuffers(*record->remote)) return ReturnCodeOf(kErrNoMemory);
      if (!remote::SetUpRemote(*record->remote, host, static_cast<uint16_t>(port), useTls != 0,
                               caFile, setupText1, setupText2)) {
        return ReturnCodeOf(kErrTransmission);
      }
      record->isRemote = true;
    }
    record->ownerThread = std::this_thread::get_id();
    record->inCall = false;
    const int32_t number = AddService(record);
    *service = number;
    return 1;
  });
}

extern "C" VELK_API int VelkDestroyService(int serviceNumber) {
  using namespace velk;
  return GuardedCall([&] {
    if (Library().serviceCount.load() == 0) return ReturnCodeOf(kErrInvalidService);
    ServiceRecord* service = FindService(serviceNumber);
    if (service == nullptr) return ReturnCodeOf(kErrInvalidService);
    {
      CurrentTemporariesScope current(service->temporaries);
      try {
        CloseServiceChannels(*service);
      } catch (...) {
        const int closed = ErrorNumberOfCurrentException();
        ReleaseHandleTable(*service);
        service->currentFile = nullptr;
        service->currentChannel = nullptr;
        service->inCall = false;
        return ReturnCodeOf(closed);
      }
    }
    if (service->isRemote) {
      // The files' close requests have gone out; the keep-alive thread has
      // ended when the teardown returns.
      remote::TearDownRemote(*service->remote);
      service->remote.reset();
      service->isRemote = false;
    }
    std::unique_ptr<ServiceRecord> gone = RemoveService(service);
    return 1;
  });
}
