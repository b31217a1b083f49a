// The process-wide state of the library core: the lifecycle flags, the list
// of services and the numbering of services and handles. The settings that
// the file store reads (options, lockBase, multithreaded mode, ...) are in
// store/library_settings.h.
//
// Lifecycle:
//
//   uninitialised --VelkLibInit--> active --VelkLibShutDown--> shut down
//        (a later VelkLibInit returns -187; shut down is final)
//
// Thread safety: the flags are atomic. The service list is read and changed
// only under ServiceListMutex, which is taken in every mode (lookups run on
// every thread that owns a service) and is held alone: no other library
// mutex is taken while it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/service_numbering.h"
#include "core/service_record.h"

namespace velk {

struct LibraryState {
  std::atomic<bool> initialised{false};  // set by the first VelkLibInit
  std::atomic<bool> active{false};       // set when VelkLibInit succeeded
  std::atomic<bool> shutDown{false};     // set by a successful VelkLibShutDown
  std::atomic<uint32_t> serviceCount{0};
  std::mutex serviceListMutex;  // ServiceListMutex
  // Guarded by serviceListMutex; in creation order.
  ServiceRecord* firstService = nullptr;
  ServiceNumbering numbering;
};

LibraryState& Library();

// Active and not shut down: services and handles may be looked up.
inline bool LibraryUsable() { return Library().active.load() && !Library().shutDown.load(); }

// The base of file handle numbers (1..1000; 0 before the first service).
inline int32_t HandleBase() { return Library().numbering.HandleBase(); }

// Takes ServiceListMutex; raises 193 when it cannot be taken.
std::unique_lock<std::mutex> LockServiceList();

// Gives `service` the next service number and appends it to the list;
// returns the number. Raises 185 when the library was shut down meanwhile
// (the service is not added and stays the caller's), 193 when the list mutex
// cannot be taken. On success the list owns the record.
int32_t AddService(std::unique_ptr<ServiceRecord>& service);

// Takes `service` off the list and returns it to the caller's ownership.
std::unique_ptr<ServiceRecord> RemoveService(ServiceRecord* service);

}  // namespace velk
