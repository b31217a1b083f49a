/*
 * Checks whether a local file's password entry may be set, copied from another file or removed,
 * then leaves the change itself to store::ChangePassword. Each call first gets its file through
 * LocalFile, runs its checks and reaches ChangePassword only when they have all passed, so a
 * refused call changes no password. The order of the checks decides which error a caller sees when
 * several conditions fail.
 */
#include "core/password_calls.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/error.h"
#include "store/change_password.h"
#include "store/channel.h"
#include "store/file_control.h"

namespace velk {
namespace {

// A file of a remote service takes its own branch before these run.
store::FileControl& LocalFile(store::FileControl* file) {
  // The null test must come first, since the file type is read through the pointer.
  if (file == nullptr || file->fileType == store::kKindRemote) RaiseError(kErrNotImplemented);
  return *file;
}

// Without a current channel the handle counts as writable.
bool ReadOnlyHandle(const ServiceRecord& call) {
  return call.currentChannel != nullptr && (call.currentChannel->channelFlags & store::kChannelReadOnly);
}

bool HeldExclusively(const store::FileControl& file) { return (file.flags & store::kFlagExclusiveUse) != 0; }

}  // namespace

int PasswordSetLocal(ServiceRecord& call, const char* password, size_t length, unsigned char protectionType) {
  store::FileControl& file = LocalFile(call.currentFile);
  // Exclusive use is tested before the file type here, the reverse of the other two calls: a file
  // that fails both gives kErrAccessMode here and kErrFileType there.
  if (!HeldExclusively(file)) RaiseError(kErrAccessMode);
  if (file.fileType != store::kKindKeyed) RaiseError(kErrFileType);
  // Through a read-only handle the password could be replaced by someone who
  // opened the file without knowing it (types 1 and 3).
  if (ReadOnlyHandle(call)) RaiseError(kErrAccessMode);
  uint8_t* text = call.scratch.Carve(length);
  // With length 0 the password pointer may be null, which memcpy does not allow even for zero
  // bytes.
  if (length != 0) std::memcpy(text, password, length);
  // The type is unsigned, so one comparison is enough: 3 stays 3, 4 becomes 0.
  const int mode = protectionType <= 3 ? protectionType : 0;
  store::ChangePassword(file, mode, text, length);
  return 1;
}

int PasswordCopyLocal(ServiceRecord& call) {
  store::FileControl& file = LocalFile(call.currentFile);
  if (file.fileType != store::kKindKeyed) RaiseError(kErrFileType);
  if (file.passwordState.itemLength > 0) RaiseError(kErrAccessMode);
  if (ReadOnlyHandle(call)) RaiseError(kErrAccessMode);
  if (!HeldExclusively(file)) RaiseError(kErrAccessMode);
  if (call.secondFile == nullptr) RaiseError(kErrInvalidHandle);
  const store::FileControl& source = *call.secondFile;
  if (source.fileType != store::kKindKeyed) RaiseError(kErrFileType);
  if (source.passwordState.itemLength <= 0) RaiseError(kErrInvalidPassword);
  const std::array<uint8_t, 9> item = source.passwordState.item;
  // The length is known to be positive here, so the cast cannot wrap; the minimum keeps it within
  // the 9 bytes of the item.
  const size_t itemLength = std::min(static_cast<size_t>(source.passwordState.itemLength), item.size());
  store::ChangePassword(file, store::kPasswordModeCopy, item.data(), itemLength);
  return 1;
}

int PasswordRemoveLocal(ServiceRecord& call) {
  store::FileControl& file = LocalFile(call.currentFile);
  if (file.fileType != store::kKindKeyed) RaiseError(kErrFileType);
  if (ReadOnlyHandle(call)) RaiseError(kErrAccessMode);
  if (!HeldExclusively(file)) RaiseError(kErrAccessMode);
  // Removal needs an empty file: a single record is enough to refuse it.
  if (file.recordCount != 0) RaiseError(kErrAccessMode);
  store::ChangePassword(file, store::kPasswordModeRemove, nullptr, 0);
  return 1;
}

}  // namespace velk
