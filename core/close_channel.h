// CloseChannel: gives back one open file handle. Used by VelkDestroyService
// for every handle of the service, and by VelkClose.
#pragma once

#include "core/service_record.h"

namespace velk {

// Closes the handle of `service.currentChannel`, whose file is
// `service.currentFile` (the file points at the channel; in multithreaded
// mode the call owns the file). The caller holds HandleTableMutex and clears
// the channel table entry afterwards.
//
// Failures of the handle's own steps (its backend's Close: the record lock,
// the file kind's close) are ignored: the handle is closed whatever they
// report. When other
// handles still share the file the call is released (ReleaseCall) and the
// file stays open; when this was the last handle the file's ownership is
// handed on, the file is taken off the open-file list and deleted, and
// `inCall` is cleared. Raises nothing.
void CloseChannel(ServiceRecord& service) noexcept;

}  // namespace velk
