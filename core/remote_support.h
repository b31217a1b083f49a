// Small steps shared by the remote branches of the exported calls.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "core/handle_arguments.h"
#include "core/service_record.h"
#include "remote/connection.h"
#include "store/channel.h"
#include "store/file_control.h"

namespace velk {

inline remote::RemoteService& RemoteOf(ServiceRecord& call) { return *call.remote; }

// What the process knows of a file that a server holds open for it: the
// server's channel number. A remote FileControl has no descriptor.
struct RemoteFileState : store::FileEngineState {
  explicit RemoteFileState(uint32_t channel) : serverChannel(channel) {}
  uint32_t serverChannel;
};

// The server's channel number of a remote file.
inline uint32_t ServerChannelOf(const store::FileControl& file) {
  if (file.engineState == nullptr) RaiseError(kErrInternal);
  return static_cast<const RemoteFileState&>(*file.engineState).serverChannel;
}

// The server's channel number of the call's file.
inline uint32_t ServerChannel(const ServiceRecord& call) { return ServerChannelOf(*call.currentFile); }

// A handle opened read-only may not change the file: 13.
inline void RefuseReadOnly(const ServiceRecord& call) { store::RefuseReadOnly(*call.currentChannel); }

}  // namespace velk
