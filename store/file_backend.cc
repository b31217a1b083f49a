#include "store/file_backend.h"

#include "base/error.h"

namespace velk::store {
namespace {

[[noreturn]] void WrongKind() { RaiseError(kErrAccessMode); }

}  // namespace

void CheckKeyKind(int32_t which) {
  if (which < 0 || which > 5) RaiseError(kErrNotSupported);
}

RecordView FileBackend::Read(Channel&, int32_t) { WrongKind(); }
RecordView FileBackend::KeyRead(Channel&, CallerKey, int32_t, int32_t) { WrongKind(); }
RecordView FileBackend::IndexRead(Channel&, uint32_t, int32_t) { WrongKind(); }
RecordView FileBackend::RecordRead(Channel&, int32_t, int32_t, int32_t) { WrongKind(); }
void FileBackend::GetKey(Channel&, KeyBuffer, int32_t, int32_t) { WrongKind(); }
void FileBackend::KeySeek(Channel&, CallerKey, int32_t) { WrongKind(); }
void FileBackend::PositionSeek(Channel&, uint32_t) { WrongKind(); }
int64_t FileBackend::NextPosition(Channel&, int32_t) { WrongKind(); }
int64_t FileBackend::KeyPosition(Channel&, CallerKey, int32_t) { WrongKind(); }
int32_t FileBackend::RecordNumber(Channel&, int32_t) { WrongKind(); }

}  // namespace velk::store
