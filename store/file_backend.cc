/*
 * Supplies argument checks for handle-level calls and the refusing defaults of FileBackend. A
 * backend overrides the calls its file kind supports; a call it leaves alone reaches a default
 * here, which, except for Close, raises an error without touching the handle or the arguments. The
 * checks raise as well, so code after one of them can rely on what it tested.
 */
#include "store/file_backend.h"

#include "base/error.h"
#include "store/channel.h"
#include "store/file_control.h"

namespace velk::store {
namespace {

// Since neither helper returns, a default with a result type can consist of the call alone and
// needs no return statement.
[[noreturn]] void WrongKind() { RaiseError(kErrAccessMode); }
[[noreturn]] void NotKeyed() { RaiseError(kErrFileType); }

}  // namespace

void CheckKeyKind(int32_t which) {
  if (which < 0 || which > 5) RaiseError(kErrNotSupported);
}

void RefuseReadOnly(const Channel& channel) {
  if ((channel.channelFlags & kChannelReadOnly) != 0) RaiseError(kErrAccessMode);
}

void CheckWriteAllowed(const Channel& channel, CallerBytes record) {
  RefuseReadOnly(channel);
  // The read-only test comes first, so an overlong record on a read-only handle reports 13, not 1.
  // A negative length passes this signed comparison; CheckedBytes is what refuses it.
  if (record.length > channel.file->recordLength) RaiseError(kErrEndOfRecord);
}

void NeedRoom(const void* buffer, size_t* size, size_t needed) {
  // `size` must not be null, as it is written even for a null buffer: with capacity 10 and 20
  // needed, it becomes 20 before the raise. On success it keeps the capacity.
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    RaiseError(kErrStringLength);
  }
}

std::span<const uint8_t> CheckedBytes(CallerBytes bytes) {
  // Must precede the cast, which would turn a negative length into a huge size_t. A null pointer
  // with length 0 passes and gives an empty span.
  if (bytes.length < 0 || (bytes.data == nullptr && bytes.length > 0)) RaiseError(kErrInvalidParameter);
  return {static_cast<const uint8_t*>(bytes.data), static_cast<size_t>(bytes.length)};
}

OrMiss<RecordView> FileBackend::Read(Channel&, int32_t) { WrongKind(); }
OrMiss<RecordView> FileBackend::KeyRead(Channel&, CallerBytes, int32_t, int32_t) { WrongKind(); }
OrMiss<RecordView> FileBackend::IndexRead(Channel&, uint32_t, int32_t) { WrongKind(); }
OrMiss<RecordView> FileBackend::RecordRead(Channel&, int32_t, int32_t, int32_t) { WrongKind(); }
OrMiss<void> FileBackend::GetKey(Channel&, KeyBuffer, int32_t, int32_t) { WrongKind(); }
OrMiss<void> FileBackend::KeySeek(Channel&, CallerBytes, int32_t) { WrongKind(); }
OrMiss<void> FileBackend::PositionSeek(Channel&, uint32_t) { WrongKind(); }
OrMiss<int64_t> FileBackend::NextPosition(Channel&, int32_t) { WrongKind(); }
OrMiss<int64_t> FileBackend::KeyPosition(Channel&, CallerBytes, int32_t) { WrongKind(); }
OrMiss<int32_t> FileBackend::RecordNumber(Channel&, int32_t) { WrongKind(); }
void FileBackend::Write(Channel&, CallerBytes, bool) { WrongKind(); }
void FileBackend::KeyWrite(Channel&, CallerBytes, CallerBytes, bool, bool) { WrongKind(); }
void FileBackend::IndexWrite(Channel&, CallerBytes, uint32_t, bool) { WrongKind(); }
void FileBackend::Remove(Channel&) { WrongKind(); }
void FileBackend::KeyRemove(Channel&, CallerBytes) { WrongKind(); }
void FileBackend::IndexRemove(Channel&, uint32_t) { WrongKind(); }
void FileBackend::RecordRemove(Channel&, int32_t, int32_t) { WrongKind(); }
void FileBackend::Flush(Channel&) { WrongKind(); }
void FileBackend::FileLock(Channel&, const LockWait&) { WrongKind(); }
void FileBackend::FileUnlock(Channel&, const LockWait&) { WrongKind(); }
void FileBackend::RecordUnlock(Channel&) { WrongKind(); }
void FileBackend::PasswordSet(Channel&, std::span<const uint8_t>, uint8_t) { NotKeyed(); }
void FileBackend::PasswordCopy(Channel&, Channel&) { NotKeyed(); }
void FileBackend::PasswordRemove(Channel&) { NotKeyed(); }
void FileBackend::GetKeyLayout(Channel&, char*, size_t*) { NotKeyed(); }
void FileBackend::GetRawKeyLayout(Channel&, void*, size_t*) { NotKeyed(); }
void FileBackend::ExecuteDirection(Channel&, int32_t) { NotKeyed(); }
uint64_t FileBackend::GetFileTime(Channel&, int32_t) { WrongKind(); }
void FileBackend::SetFileTime(Channel&, uint64_t, int32_t) { WrongKind(); }
int32_t FileBackend::GetFileInfo(Channel&, int32_t) { WrongKind(); }
void FileBackend::GetDictionaryInfo(Channel&, void*, size_t*, int32_t) { WrongKind(); }
void FileBackend::DictionaryRead(Channel&, int32_t, void*, size_t*) { WrongKind(); }
void FileBackend::DictionaryWrite(Channel&, int32_t, CallerBytes) { WrongKind(); }
void FileBackend::DictionaryRemove(Channel&, int32_t) { WrongKind(); }
void FileBackend::Purge(Channel&, WakeSignal*) { WrongKind(); }
// The one default that does not raise, so a backend with nothing to release can be closed without
// overriding it.
void FileBackend::Close(Channel&) {}

}  // namespace velk::store
