#include "core/maintenance.h"

#include <cerrno>
#include <cstring>

#include "core/call_arguments.h"
#include "core/call_frame.h"
#include "base/error.h"
#include "core/service_record.h"
#include "keyed/key_positions.h"
#include "platform/platform.h"
#include "base/coding.h"
#include "store/channel.h"
#include "store/clear_file.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/file_open.h"
#include "store/library_settings.h"
#include "store/open_files.h"

namespace velk {
namespace {

namespace kh = store::keyed_header;

constexpr size_t kLongestPath = 511;
constexpr int kErrTimeUnavailable = 5;  // "Data error on device or file"

// The same file on disk, or a file whose path text is the same (found even
// when the path no longer leads to it).
bool IsOpenInProcess(const char* path, const platform::FileStatus* status) {
  if (status != nullptr && store::FindOpenFileByIdentity(status->device, status->inode) != nullptr) return true;
  for (store::FileControl* f = store::FirstOpenFile(); f != nullptr; f = f->nextOpenFile) {
    if (f->fileType != store::kKindRemote && f->path == path) return true;
  }
  return false;
}

platform::FileTimeKind TimeKindOf(int which) {
  switch (which) {
    case 0: return platform::FileTimeKind::kCreation;
    case 1: return platform::FileTimeKind::kLastWrite;
    default: return platform::FileTimeKind::kLastAccess;
  }
}

[[noreturn]] void RaiseTimeFailure(int result) {
  if (result == -ENOENT || result == -ENOTDIR) RaiseError(kErrNoSuchFile);
  RaiseError(kErrTimeUnavailable);
}

int FileLengthItem(const store::FileControl& file) {
  const int64_t length = platform::FileLength(file.descriptor);
  if (length < 0) RaiseErrno(static_cast<int>(-length));
  return length > INT32_MAX ? INT32_MAX : static_cast<int>(length);
}

bool Bit(uint8_t flags, int bit) { return (flags >> bit) & 1; }

// The creation options in the bit layout that file creation takes them in.
int CreationOptionsItem(const store::FileControl& file) {
  const uint8_t ff = file.fileFlags, xf = file.extraFlags;
  return (Bit(xf, 0) ? 0x01 : 0) | (Bit(ff, 0) ? 0x02 : 0) | (Bit(xf, 3) ? 0x04 : 0) |
         (Bit(xf, 6) ? 0x08 : 0) | (Bit(xf, 7) ? 0x10 : 0) | (Bit(ff, 4) ? 0x40 : 0) |
         (Bit(ff, 3) && Bit(ff, 4) ? 0x80 : 0) | (Bit(ff, 2) ? 0x100 : 0);
}

int HeaderFlagsItem(const store::FileControl& file) {
  const uint8_t ff = file.header[kh::kFileFlags];
  return (Bit(ff, 1) ? 0x01 : 0) | (Bit(ff, 5) ? 0x02 : 0) | (Bit(ff, 6) ? 0x04 : 0) | (Bit(ff, 7) ? 0x08 : 0);
}

// Items 7 to 10, 12 and 13: facts of a keyed file's header; 0 otherwise.
int KeyedItem(const store::FileControl& file, int which) {
  if (file.fileType != store::kKindKeyed) return 0;
  switch (which) {
    case 7: return static_cast<int8_t>(file.header[kh::kFillPercent]);
    case 8: return static_cast<int8_t>(file.header[kh::kBlockSizeCode]) + 1;
    case 9: return CreationOptionsItem(file);
    case 10: return file.lastKey;
    case 12: return static_cast<int>(GetU32(file.header.data() + kh::kCreationStamp));
    default: return HeaderFlagsItem(file);
  }
}

}  // namespace

void EraseLocal(const char* path) {
  if (std::strlen(path) > kLongestPath) RaiseError(kErrIllegalPath);
  platform::FileStatus status;
  const bool found = platform::StatPath(path, &status) == 0;
  if (IsOpenInProcess(path, found ? &status : nullptr)) RaiseError(kErrBusy);
  if (!found) RaiseError(kErrNoSuchFile);
  if (status.isDirectory) {
    // A directory another program is just leaving may refuse once.
    if (platform::RemoveDirectory(path) != 0 && platform::RemoveDirectory(path) != 0) RaiseError(kErrBusy);
    return;
  }
  const int removed = platform::RemoveFile(path);
  if (removed != 0) RaiseErrno(-removed);
  // The file's rollback journal goes with it (a keyed file may have none).
  platform::RemoveFile((std::string(path) + ".vkj").c_str());
}

void PurgeLocal(ServiceRecord& call) {
  store::FileControl& file = *call.currentFile;
  if (!(file.flags & store::kFlagExclusiveUse)) RaiseError(kErrMustLock);
  if (file.fileType == store::kKindIndexed) {
    store::ClearIndexedFile(file, call.currentChannel);
  } else {
    store::ClearKeyedFile(file, store::Multithreaded() ? &call.wakeSignal : nullptr);
    keyed::ResetKeyPositions(file, *call.currentChannel);
  }
}

uint64_t GetFileTimeLocal(ServiceRecord& call, int which) {
  uint64_t seconds = 0;
  const int result = platform::GetPathTime(call.currentFile->path.c_str(), TimeKindOf(which), &seconds);
  if (result != 0) RaiseTimeFailure(result);
  return seconds;
}

void SetFileTimeLocal(ServiceRecord& call, uint64_t seconds, int which) {
  const int result = platform::SetPathTime(call.currentFile->path.c_str(), TimeKindOf(which), seconds);
  if (result != 0) RaiseTimeFailure(result);
}

int FileInfoLocal(ServiceRecord& call, int which) {
  const store::FileControl& file = *call.currentFile;
  const store::Channel& channel = *call.currentChannel;
  const bool keyedOrIndexed = file.fileType == store::kKindKeyed || file.fileType == store::kKindIndexed;
  switch (which) {
    case 0: return file.keyLength;
    case 1: return file.recordLength;
    case 2: return file.recordCount;
    case 3: return FileLengthItem(file);
    case 4: return file.recordLimit;
    case 5: return file.fileType == store::kKindKeyed ? 1 : file.fileType == store::kKindIndexed ? 2 : 3;
    case 6: return keyedOrIndexed ? channel.separator : 0;
    case 11: return channel.lockLength;
    case 7: case 8: case 9: case 10: case 12: case 13: return KeyedItem(file, which);
    default: RaiseError(kErrInvalidParameter);
  }
}

}  // namespace velk
