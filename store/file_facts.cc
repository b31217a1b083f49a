/*
 * Answers questions about one local file and sets its times. Times go through the path, while the
 * length is asked of the open descriptor; the other items are read from fields already in the
 * FileControl or its Channel. Platform failures come back as result codes and are turned into
 * raised errors here.
 */
#include "store/file_facts.h"

#include <cerrno>

#include "base/error.h"
#include "platform/platform.h"
#include "store/channel.h"
#include "store/file_control.h"

namespace velk::store {
namespace {

constexpr int kErrTimeUnavailable = 5;  // "Data error on device or file"

platform::FileTimeKind TimeKindOf(int32_t which) {
  switch (which) {
    case 0: return platform::FileTimeKind::kCreation;
    case 1: return platform::FileTimeKind::kLastWrite;
    default: return platform::FileTimeKind::kLastAccess;
  }
}

[[noreturn]] void RaiseTimeFailure(int result) {
  // A missing directory on the path counts as a missing file; other failures share one code.
  if (result == -ENOENT || result == -ENOTDIR) RaiseError(kErrNoSuchFile);
  RaiseError(kErrTimeUnavailable);
}

int32_t FileLengthItem(const FileControl& file) {
  const int64_t length = platform::FileLength(file.descriptor);
  // A negative length is a negated errno, so -5 is raised as errno 5.
  if (length < 0) RaiseErrno(static_cast<int>(-length));
  // A file of 3,000,000,000 bytes reports 2,147,483,647 instead of wrapping to a negative number.
  return length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
}

}  // namespace

uint64_t GetLocalFileTime(const FileControl& file, int32_t which) {
  uint64_t seconds = 0;
  const int result = platform::GetPathTime(file.path.c_str(), TimeKindOf(which), &seconds);
  if (result != 0) RaiseTimeFailure(result);
  return seconds;
}

void SetLocalFileTime(const FileControl& file, uint64_t seconds, int32_t which) {
  const int result = platform::SetPathTime(file.path.c_str(), TimeKindOf(which), seconds);
  if (result != 0) RaiseTimeFailure(result);
}

bool IsKeyedFileItem(int32_t which) {
  return (which >= 7 && which <= 10) || which == 12 || which == 13;
}

int32_t LocalFileInfo(const Channel& channel, int32_t which) {
  const FileControl& file = *channel.file;
  const bool keyedOrIndexed = file.fileType == kKindKeyed || file.fileType == kKindIndexed;
  // Tested before the switch because these items have no case there and would end in the invalid
  // parameter error.
  if (IsKeyedFileItem(which)) return 0;
  switch (which) {
    case 0: return file.keyLength;
    case 1: return file.recordLength;
    case 2: return file.recordCount;
    case 3: return FileLengthItem(file);
    case 4: return file.recordLimit;
    case 5: return file.fileType == kKindKeyed ? 1 : file.fileType == kKindIndexed ? 2 : 3;
    case 6: return keyedOrIndexed ? channel.separator : 0;
    case 11: return channel.lockLength;
    default: RaiseError(kErrInvalidParameter);
  }
}

}  // namespace velk::store
