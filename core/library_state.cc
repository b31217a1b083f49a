/*
 * Keeps one process-wide state object and the singly linked service list inside it. Adding and
 * removing both take LockServiceList, so the links and serviceCount change together. Ownership
 * follows the list: a record is released into it when added and wrapped in a unique_ptr again when
 * removed.
 */
#include "core/library_state.h"

#include <system_error>

#include "base/error.h"

namespace velk {
std::unique_lock<std::mutex> LockServiceList() {
  try {
    return std::unique_lock<std::mutex>(Library().serviceListMutex);
  } catch (const std::system_error&) {
    RaiseError(kErrResourceLock);
  }
}

LibraryState& Library() {
  static LibraryState state;
  return state;
}

int32_t AddService(std::unique_ptr<ServiceRecord>& service) {
  LibraryState& library = Library();
  std::unique_lock<std::mutex> lock = LockServiceList();
  // VelkLibShutDown sets shutDown under this mutex when it finds no service,
  // so a service cannot slip in behind a shut-down that already succeeded.
  if (library.shutDown.load()) RaiseError(kErrShutDown);
  service->serviceNumber = library.numbering.Next(&platform::UtcNow);
  service->next = nullptr;
  // Walks to the null link at the tail; with an empty list that link is firstService itself.
  ServiceRecord** link = &library.firstService;
  while (*link != nullptr) link = &(*link)->next;
  *link = service.release();
  library.serviceCount.fetch_add(1);
  return (*link)->serviceNumber;
}

std::unique_ptr<ServiceRecord> RemoveService(ServiceRecord* service) {
  LibraryState& library = Library();
  std::unique_lock<std::mutex> lock = LockServiceList();
  for (ServiceRecord** link = &library.firstService; *link != nullptr; link = &(*link)->next) {
    if (*link == service) {
      *link = service->next;
      service->next = nullptr;
      library.serviceCount.fetch_sub(1);
      return std::unique_ptr<ServiceRecord>(service);
    }
  }
  // A record that is not on the list gives null and leaves the count alone.
  return nullptr;
}

}  // namespace velk
