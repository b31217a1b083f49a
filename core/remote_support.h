// Small steps shared by the remote branches of the service-level calls.
#pragma once

#include "core/service_record.h"
#include "remote/connection.h"

namespace velk {

inline remote::RemoteService& RemoteOf(ServiceRecord& call) { return *call.remote; }

}  // namespace velk
