#include "core/open_file.h"

#include <cerrno>
#include <cstring>

#include "core/call_frame.h"
#include "base/error.h"
#include "core/handle_arguments.h"
#include "core/library_state.h"
#include "keyed/keyed_backend.h"
#include "keyed/open_keyed_file.h"
#include "platform/platform.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/file_open.h"
#include "store/file_release.h"
#include "store/indexed_backend.h"
#include "store/indexed_open.h"
#include "store/library_settings.h"
#include "store/open_files.h"
#include "store/open_request.h"

namespace velk {
namespace {

// File kinds besides the store's own (keyed 2, indexed 3, remote 28). A local
// service opens only keyed and indexed files; the others are told apart only
// to be refused.
constexpr int kKindDevice = 0;
constexpr int kKindPlain = 1;
constexpr int kKindPlainSized = 5;
constexpr int kKindDirectory = 6;

// Open mode bits.
constexpr uint32_t kModeExclusive = 0x01;
constexpr uint32_t kModeReadOnlyHandle = 0x04;
constexpr uint32_t kModeClear = 0x08;
constexpr uint32_t kModePlainFallback = 0x20;
constexpr uint32_t kModeRefused = 0x02 | 0x10 | 0x40;
constexpr uint32_t kModeLimit = 0x80;  // this and above are refused

constexpr size_t kPathLimit = 512;      // a path must be shorter
constexpr size_t kPasswordLimit = 240;  // a password must be shorter

bool StartsWithIgnoringCase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    unsigned char a = static_cast<unsigned char>(*text);
    unsigned char b = static_cast<unsigned char>(*prefix);
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
    if (a != b) return false;  // also at the end of `text`
  }
  return true;
}

const char* CopyIntoScratch(ServiceRecord& call, const char* text, size_t length) {
  uint8_t* copy = call.scratch.Carve(length + 1);
  std::memcpy(copy, text, length);
  copy[length] = 0;
  return reinterpret_cast<const char*>(copy);
}

int FindFreeEntry() {
  auto& table = store::ChannelTable();
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].handle == 0) return static_cast<int>(i);
  }
  return -1;
}

// The local FileControl of the file that `path` names now, if the process
// has it open. Files are the same when their device and inode are: two paths
// to one file share, two files whose names differ only in case do not.
store::FileControl* FindOpenFile(const char* path) {
  platform::FileStatus status;
  if (platform::StatPath(path, &status) != 0) return nullptr;
  return store::FindOpenFileByIdentity(status.device, status.inode);
}

uint32_t AccessFlagsOf(platform::Access access) {
  switch (access) {
    case platform::Access::kReadOnly: return store::kChannelReadOnly;
    case platform::Access::kWriteOnly: return store::kChannelWriteOnly;
    case platform::Access::kReadWrite: break;
  }
  return 0;
}

// A descriptor that is closed unless handed on.
class HeldDescriptor {
 public:
  HeldDescriptor() = default;
  HeldDescriptor(const HeldDescriptor&) = delete;
  HeldDescriptor& operator=(const HeldDescriptor&) = delete;
  ~HeldDescriptor() { Close(); }
  void Hold(int fd) { fd_ = fd; }
  int get() const { return fd_; }
  int HandOn() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Close() {
    if (fd_ >= 0) platform::CloseFile(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The operating-system side of a first open: the file, its kind and its
// first bytes.
struct LocalFile {
  int kind = kKindPlain;
  platform::Access access = platform::Access::kReadWrite;
  HeldDescriptor descriptor;
  platform::FileStatus status;  // of the descriptor
  uint8_t header[store::kHeaderMainSize] = {};
};

// Opens the file for the first time in the process and tells its kind.
void OpenLocalFile(ServiceRecord& call, const char* path, uint32_t mode, LocalFile& file) {
  const platform::Share share = ((mode & kModeExclusive) || store::LibrarySwitchOn(store::kOptionNoSharing))
                                    ? platform::Share::kNone
                                    : platform::Share::kFull;
  int fd = platform::OpenFile(path, platform::Access::kReadWrite, share);
  if (fd < 0) {
    const int kept = -fd;
    // On Windows a share root ("\\server\share") is queried with a trailing
    // backslash; POSIX paths have no such form, so the path is queried as it is.
    platform::FileStatus status;
    if (platform::StatPath(path, &status) != 0) {
      if (kept == EINVAL) RaiseError(kErrIllegalPath);
      if (kept == ENOENT) RaiseError(kErrNoSuchFile);
      RaiseErrno(kept);
    }
    if (status.isDirectory) {
      file.kind = kKindDirectory;
      file.access = platform::Access::kReadOnly;
      call.args.storedRecordSize = 0;
      return;
    }
    if (!status.ownerCanWrite) {
      file.access = platform::Access::kReadOnly;
      if (mode & kModeClear) RaiseError(kErrAccessMode);
    }
    if (!status.ownerCanRead) {
      if (file.access == platform::Access::kReadOnly) RaiseError(kErrAccessMode);
      file.access = platform::Access::kWriteOnly;
    }
    fd = platform::OpenFile(path, file.access, share);
    if (fd < 0) RaiseErrno(-fd);
  }
  file.descriptor.Hold(fd);
  if (platform::StatDescriptor(fd, &file.status) != 0) {
    platform::FileStatus status;
    if (platform::StatPath(path, &status) == 0 && status.isDirectory) {
      file.descriptor.Close();
      file.kind = kKindDirectory;
      file.access = platform::Access::kReadOnly;
      call.args.storedRecordSize = 0;
      return;
    }
    file.status = platform::FileStatus{};
  }

  if (call.args.storedRecordSize != 0) {
    file.kind = kKindPlainSized;
    return;
  }
  // A character device is never opened by the local store, so it is not
  // opened again without sharing only to be refused.
  if (file.status.isCharacterDevice) {
    file.kind = kKindDevice;
    return;
  }
  int fallback = kKindPlain;
  if (mode & kModePlainFallback) {
    call.args.storedRecordSize = 1;
    fallback = kKindPlainSized;
  }
  const int64_t count = platform::ReadAt(fd, file.header, sizeof file.header, 0);
  if (count < static_cast<int64_t>(sizeof file.header)) {
    file.descriptor.Close();
    RaiseError(kErrFileType);
  }
  file.kind = store::RecogniseFileType(file.header, sizeof file.header, fallback);
}

}  // namespace

int32_t OpenFileHandle(ServiceRecord& call, int* handle, const char* path, int16_t recordSize,
                       const char* password, int mode) {
  call.args = CallArguments{};
  const uint32_t requested = static_cast<uint32_t>(mode);
  if (requested >= kModeLimit) RaiseError(kErrInvalidParameter);

  HoldHandleTable(call);
  const int index = FindFreeEntry();
  if (index < 0) RaiseError(kErrNoMemory);
  store::Channel& entry = store::ChannelTable()[index];
  // Until the handle number is stored the entry is free again whatever fails.
  OnFailure freeEntry([&] { entry = store::Channel{}; });

  if (requested & kModeRefused) RaiseError(kErrInvalidParameter);
  uint32_t stored = requested;
  if (stored & kModeClear) stored |= kModeExclusive;
  if (password != nullptr) {
    const size_t length = strnlen(password, kPasswordLimit);
    if (length >= kPasswordLimit) RaiseError(kErrInvalidPassword);
    call.args.password = CopyIntoScratch(call, password, length);
    call.args.passwordLength = static_cast<int32_t>(length);
    stored |= store::kOpenModePasswordGiven;
  }

  const size_t pathLength = strnlen(path, kPathLimit);
  if (pathLength >= kPathLimit) RaiseError(kErrIllegalPath);
  call.args.path = CopyIntoScratch(call, path, pathLength);
  call.args.storedRecordSize = recordSize;

  // Paths of other record systems: recognised, but a local service opens
  // none of them.
  if (StartsWithIgnoringCase(call.args.path, "[hvn]")) RaiseError(kErrIllegalPath);
  if (StartsWithIgnoringCase(call.args.path, "[mysql]")) {
    if (recordSize != 0) RaiseError(kErrFileType);
    RaiseError(kErrIllegalPath);
  }

  const bool multithreaded = store::Multithreaded();
  store::FileControl* shared = FindOpenFile(call.args.path);
  LocalFile local;
  int kind;
  if (shared != nullptr) {
    // The file's flags belong to the call that owns the file, so they are
    // read only once this call owns it (at most one call of another thread
    // later).
    if (multithreaded) {
      shared->ownership.Take(call.wakeSignal);
      call.ownsFile = true;
    }
    call.currentFile = shared;
    if (shared->flags & store::kFlagExclusiveUse) RaiseError(kErrBusy);
    kind = shared->fileType;
    if (stored & kModeExclusive) RaiseError(kErrBusy);
    // A local service refuses a record size, shared file or not.
    if (recordSize != 0) RaiseError(kErrIllegalPath);
    shared->handleCount += 1;
  } else {
    OpenLocalFile(call, call.args.path, stored, local);
    kind = local.kind;
  }
  OnFailure uncount([&] {
    if (shared != nullptr) shared->handleCount -= 1;
  });

  store::OpenRequest request;
  request.header = local.header;
  request.channel = &entry;
  request.path = call.args.path;
  request.password = call.args.password;
  request.passwordLength = call.args.passwordLength;
  request.mode = stored;
  request.shared = shared;
  store::FileControl* file;
  if (kind == store::kKindKeyed) {
    if (shared == nullptr) request.descriptor = local.descriptor.HandOn();
    file = &keyed::OpenKeyedFile(request);
  } else if (kind == store::kKindIndexed) {
    if (shared == nullptr) request.descriptor = local.descriptor.HandOn();
    file = &store::OpenIndexedFile(request);
  } else {
    local.descriptor.Close();
    RaiseError(kErrIllegalPath);
  }

  entry.backend = kind == store::kKindKeyed ? keyed::MakeKeyedBackend() : store::MakeIndexedBackend();
  entry.separator = file->separator;
  if (file->path.empty()) file->path = call.args.path;
  if (shared == nullptr) {
    if (multithreaded) {
      try {
        file->ownership.Take(call.wakeSignal);
      } catch (...) {
        store::DestroyFileControl(file, entry);
        throw;
      }
      call.ownsFile = true;
    }
    call.currentFile = file;
    file->handleCount = 1;
    file->accessFlags = AccessFlagsOf(local.access);
    store::AppendOpenFile(file);
  }

  // The handle is open from here on; later failures leave it open.
  entry.handle = HandleBase() + index;
  freeEntry.Dismiss();
  uncount.Dismiss();
  if (shared == nullptr && (stored & kModeExclusive)) file->flags |= store::kFlagExclusiveUse;
  // The entry is filled before the table is released, so that no other
  // thread's lookup sees its number without its file.
  entry.file = file;
  entry.service = &call;
  entry.ownerThread = call.ownerThread;
  entry.channelFlags = file->accessFlags;
  if (stored & kModeReadOnlyHandle) entry.channelFlags |= store::kChannelReadOnly;
  ReleaseHandleTable(call);
  *handle = entry.handle;

  // The clear is the handle's purge: the file is held exclusively, so this
  // is its only handle.
  if (stored & kModeClear) entry.backend->Purge(entry, TurnOf(call));
  return file->recordLength;
}

}  // namespace velk
