// ServiceRecord: one per service, created by VelkCreateService and destroyed
// by VelkDestroyService. It doubles as the state of the one call that may run
// on the service at a time: the file the call works on, the ownership and
// library mutexes the call holds, its argument fields, its temporaries and
// scratch area.
//
// Thread safety: a service is used only by the thread that created it. The
// list link and the service number are read by other threads' lookups under
// the service-list mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "core/call_arguments.h"
#include "core/scratch_area.h"
#include "base/temporaries.h"
#include "remote/connection.h"
#include "store/channel.h"
#include "store/file_ownership.h"

namespace velk::store {
struct Channel;
struct FileControl;
}  // namespace velk::store

namespace velk {

// serviceFlags bits. Bit 0 is service option 0: set, a write that gives a
// key is allowed for a file whose key 0 lies in the record data (clear: error
// 13 from the keyed writer).
inline constexpr uint16_t kServiceOptionKeyInData = 0x0001;

struct ServiceRecord : store::ChannelOwner {
  // ---- Call state ----
  store::FileControl* currentFile = nullptr;
  store::FileControl* secondFile = nullptr;  // VelkPasswordCopy only
  store::Channel* currentChannel = nullptr;  // the handle the call works through
  store::Channel* secondChannel = nullptr;
  CallArguments args;
  int callError = 0;  // the error number the failing call returns
  bool ownsFile = false;        // holds the ownership of currentFile
  bool ownsSecondFile = false;  // holds the ownership of secondFile
  // Library mutexes held by the call across steps; the frame releases them
  // when a raise ends the call. Use HoldHandleTable / HoldOpenList.
  std::unique_lock<std::mutex> handleTableHold;
  std::unique_lock<std::mutex> openListHold;
  uint16_t serviceFlags = 0;
  bool inCall = false;
  Temporaries temporaries;
  ScratchArea scratch;

  // ---- Multithreaded mode: the signal this service's calls wait on ----
  store::WakeSignal wakeSignal;

  // ---- Remote state (null for a local service) ----
  // Set by VelkCreateService once the remote set-up has succeeded; then
  // `remote` holds the connection, the message buffers with the sequence
  // counter and the keep-alive thread, and every file of the service is a
  // remote file (kind 28).
  bool isRemote = false;
  std::unique_ptr<remote::RemoteService> remote;

  // ---- Identity ----
  int32_t serviceNumber = 0;
  std::thread::id ownerThread;
  ServiceRecord* next = nullptr;

  bool holdsHandleTableMutex() const { return handleTableHold.owns_lock(); }
};

}  // namespace velk
