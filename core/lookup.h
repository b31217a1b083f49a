// Finding the service or file handle that an exported function names, and
// releasing what the lookup took when the call ends. Failures of the
// ownership steps are raised.
#pragma once

#include <cstdint>

#include "core/service_record.h"

namespace velk {

// FindService: the service numbered `serviceNumber`, or null when the library
// is not usable (before VelkLibInit, after VelkLibShutDown), the number is 0
// or names no service, or the service belongs to another thread (in every
// mode). On success the call has begun: `inCall` is set and the scratch
// cursor is reset. Raises 193 when the service-list mutex cannot be taken.
ServiceRecord* FindService(int32_t serviceNumber);

struct ChannelLookup {
  ServiceRecord* service = nullptr;  // null: no such handle
};

// FindChannel: the service of the open file handle `handle`. Not found
// (service null) when the library is not usable, the handle is 0 or names no
// open entry of the channel table, or, in multithreaded mode, the calling
// thread is not the service's owner.
//
// In multithreaded mode the call then waits for the file's ownership
// (`ownsFile`); if that fails its error is raised (and stored in the
// service's callError), `currentFile` is null and the call has not begun:
// the exported function returns the complement at once.
//
// On success `currentFile`/`currentChannel` are the handle's, the file points
// at this channel, the scratch cursor is reset and `inCall` is set.
//
// The table is scanned under HandleTableMutex unless the caller says it holds
// it already (`handleTableHeld`, VelkClose). The mutex is released before the
// wait for the file: only the service's own thread can close the handle, so
// the entry cannot go away meanwhile. Raises 193 when the mutex cannot be
// taken; may throw std::bad_alloc while queueing for the file.
ChannelLookup FindChannel(int32_t handle, bool handleTableHeld = false);

// FindSecondChannel (VelkPasswordCopy): as FindChannel for a second handle
// inside a call that FindChannel began on `service`. In multithreaded mode
// the handle must belong to the same service. Its file becomes `secondFile`
// and its ownership sets `ownsSecondFile` -- unless it is the same file as
// `currentFile`, whose ownership the call already holds. Raises 183 when not
// found, or the ownership error.
void FindSecondChannel(ServiceRecord& service, int32_t handle);

// ReleaseCall: hands on the ownership of `currentFile` and `secondFile` where
// the call holds it (both are tried; on an error both stay named and inCall
// stays set), clears both, then clears `inCall`. Raises the first error.
void ReleaseCall(ServiceRecord& service);

}  // namespace velk
