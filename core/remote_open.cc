// Opening handles of a remote service: the handle's backend holds the
// server's channel of the file.
#include <cstring>
#include <memory>

#include "core/call_frame.h"
#include "core/library_state.h"
#include "core/remote_backend.h"
#include "core/remote_calls.h"
#include "core/remote_support.h"
#include "remote/catalogue.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/library_settings.h"
#include "store/open_files.h"

namespace velk {
namespace {

// Open mode bits.
constexpr uint32_t kModeExclusive = 0x01;
constexpr uint32_t kModeReadOnly = 0x04;
constexpr uint32_t kModeClear = 0x08;
constexpr uint32_t kModeRefused = 0x02 | 0x10 | 0x40;
constexpr uint32_t kModeFirstUnknown = 128;
constexpr uint32_t kModePasswordGiven = 0x400000;

constexpr size_t kLongestPassword = 239;
constexpr size_t kLongestPath = 511;

// Each record buffer holds a record and three bytes of framing.
constexpr size_t kRecordBufferExtra = 3;

// The first free entry of the channel table and its index, or raises 33.
store::Channel& FreeChannel(size_t& index) {
  auto& table = store::ChannelTable();
  for (index = 0; index < table.size(); ++index) {
    if (table[index].handle == 0) return table[index];
  }
  RaiseError(kErrNoMemory);
}

// A copy of `text` (with its zero) in the call's scratch area.
const char* ScratchCopy(ServiceRecord& call, const char* text, size_t length) {
  auto* copy = reinterpret_cast<char*>(call.scratch.Carve(length + 1));
  std::memcpy(copy, text, length + 1);
  return copy;
}

}  // namespace

int RemoteOpen(ServiceRecord& call, int* handle, const char* path, short recordSize,
               const char* password, const char* remoteText, int mode) {
  call.args = CallArguments{};
  // As a bit set, a negative mode has the bits of 128 and above.
  const auto requested = static_cast<uint32_t>(mode);
  if (requested >= kModeFirstUnknown) RaiseError(kErrInvalidParameter);
  HoldHandleTable(call);
  size_t index = 0;
  store::Channel& entry = FreeChannel(index);
  if ((requested & kModeRefused) != 0) RaiseError(kErrInvalidParameter);
  uint32_t stored = requested;
  if ((stored & kModeClear) != 0) stored |= kModeExclusive;
  if (password != nullptr) {
    const size_t length = std::strlen(password);
    if (length > kLongestPassword) RaiseError(kErrInvalidPassword);
    call.args.password = ScratchCopy(call, password, length);
    call.args.passwordLength = static_cast<int32_t>(length);
    stored |= kModePasswordGiven;
  }
  const size_t pathLength = std::strlen(path);
  if (pathLength > kLongestPath) RaiseError(kErrIllegalPath);
  call.args.path = ScratchCopy(call, path, pathLength);
  call.args.storedRecordSize = recordSize;

  // The server applies the mode, the clear bit included.
  remote::RemoteService& remote = RemoteOf(call);
  const remote::OpenReply reply = remote::Open(remote, path, static_cast<uint16_t>(recordSize),
                                               password, remoteText, stored);
  // From here the server holds the file open for this client: a failure
  // below must not leave it so.
  OnFailure closeOnServer([&] { remote::Close(remote, reply.serverChannel); });
  if (reply.recordLength > remote::kLargestRemoteRecord) RaiseError(kErrBadMessage);

  // A remote file is never shared: every open makes its own FileControl.
  auto file = std::make_unique<store::FileControl>();
  file->fileType = store::kKindRemote;
  file->recordLength = reply.recordLength;
  file->path = path;
  store::Channel fresh;
  const size_t bufferSize = static_cast<size_t>(reply.recordLength) + kRecordBufferExtra;
  fresh.recordImage.assign(bufferSize, 0);
  fresh.recordCopy.assign(bufferSize, 0);
  fresh.workImage.assign(bufferSize, 0);
  if (store::Multithreaded()) {
    file->ownership.Take(call.wakeSignal);
  }
  // Nothing below can fail: the file joins the process's open files.
  closeOnServer.Dismiss();
  call.currentFile = file.get();
  call.ownsFile = store::Multithreaded();
  file->handleCount = 1;
  fresh.handle = HandleBase() + static_cast<int32_t>(index);
  fresh.file = file.get();
  fresh.service = &call;
  fresh.ownerThread = call.ownerThread;
  fresh.channelFlags = (stored & kModeReadOnly) != 0 ? store::kChannelReadOnly : 0;
  fresh.separator = file->separator;
  fresh.backend = MakeRemoteBackend(remote, reply.serverChannel);
  file->channel = &entry;
  call.currentChannel = &entry;
  entry = std::move(fresh);
  store::AppendOpenFile(file.release());
  ReleaseHandleTable(call);
  *handle = entry.handle;
  return call.currentFile->recordLength;
}

}  // namespace velk
