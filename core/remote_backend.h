// The backend of a handle on a remote file: each call is one request of the
// remote client (remote/catalogue.h) on the server's channel of the file,
// over the connection of the service that opened it. It lives in the core
// because the remote client's layer does not see the store's handles.
//
// Failures: 33, 86, 180 and 196 from the exchange (remote/request.h), the
// complement of the server's negative status, and 46 with the needed length
// stored for the calls that fill a caller's buffer. Read data lie in temporary blocks of the call.
#pragma once

#include <cstdint>
#include <memory>

#include "remote/connection.h"
#include "store/file_backend.h"

namespace velk {

// `remote` is the opening service's client state: it outlives the handle.
std::unique_ptr<store::FileBackend> MakeRemoteBackend(remote::RemoteService& remote, uint32_t serverChannel);

}  // namespace velk
