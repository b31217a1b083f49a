#include "keyed/keyed_backend.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "keyed/dictionary.h"
#include "keyed/file_key_layout.h"
#include "keyed/key_positions.h"
#include "keyed/keyed_file_info.h"
#include "keyed/record_access.h"
#include "keyed/record_update.h"
#include "store/change_password.h"
#include "store/channel.h"
#include "store/clear_file.h"
#include "store/dictionary_info.h"
#include "store/file_control.h"
#include "store/file_facts.h"
#include "store/file_lock.h"
#include "store/file_open.h"
#include "store/record_locks.h"

namespace velk::keyed {
namespace {

using store::CallerBytes;
using store::Channel;
using store::CheckedBytes;
using store::RecordView;

// The caller's key as the engine takes it: no bytes for a length of 0 or less.
std::span<const uint8_t> KeyBytes(CallerBytes key) {
  if (key.length <= 0 || key.data == nullptr) return {};
  return {static_cast<const uint8_t*>(key.data), static_cast<size_t>(key.length)};
}

OrMiss<RecordView> ViewOf(const OrMiss<RecordData>& read) {
  if (read.missed()) return read.miss();
  return RecordView{read->data, read->length};
}

bool ReadOnly(const Channel& channel) { return (channel.channelFlags & store::kChannelReadOnly) != 0; }

bool HeldExclusively(const store::FileControl& file) { return (file.flags & store::kFlagExclusiveUse) != 0; }

class KeyedBackend final : public store::FileBackend {
 public:
  OrMiss<RecordView> Read(Channel& channel, int32_t readMode) override {
    return ViewOf(ReadNextRecord(*channel.file, channel, readMode));
  }

  OrMiss<RecordView> KeyRead(Channel& channel, CallerBytes key, int32_t keyNumber, int32_t readMode) override {
    return ViewOf(ReadRecordByKey(*channel.file, channel, KeyBytes(key), keyNumber, readMode));
  }

  OrMiss<RecordView> IndexRead(Channel& channel, uint32_t index, int32_t readMode) override {
    return ViewOf(ReadRecordByIndex(*channel.file, channel, index, readMode));
  }

  OrMiss<RecordView> RecordRead(Channel& channel, int32_t recordNumber, int32_t keyNumber,
                                int32_t readMode) override {
    return ViewOf(ReadRecordByOrdinal(*channel.file, channel, recordNumber, keyNumber, readMode));
  }

  // A buffer too small takes nothing and learns the needed length (46).
  OrMiss<void> GetKey(Channel& channel, store::KeyBuffer key, int32_t keyNumber, int32_t which) override {
    store::CheckKeyKind(which);
    const OrMiss<std::vector<uint8_t>> found = KeyOfHandle(*channel.file, channel, keyNumber, which);
    if (found.missed()) return found.miss();
    const std::vector<uint8_t>& value = *found;
    const auto length = static_cast<int32_t>(value.size());
    if (*key.length < length) {
      *key.length = length;
      RaiseError(kErrStringLength);
    }
    if (length > 0) std::memcpy(key.data, value.data(), value.size());
    *key.length = length;
    return {};
  }

  OrMiss<void> KeySeek(Channel& channel, CallerBytes key, int32_t keyNumber) override {
    return SeekKey(*channel.file, channel, KeyBytes(key), keyNumber);
  }

  // A keyed file's position does not change.
  OrMiss<void> PositionSeek(Channel& channel, uint32_t) override {
    CheckPositionSeek(*channel.file);
    return {};
  }

  OrMiss<int64_t> NextPosition(Channel& channel, int32_t keyNumber) override {
    return NextRecordNumber(*channel.file, channel, keyNumber);
  }

  OrMiss<int64_t> KeyPosition(Channel& channel, CallerBytes key, int32_t keyNumber) override {
    return RecordNumberOfKey(*channel.file, channel, KeyBytes(key), keyNumber);
  }

  OrMiss<int32_t> RecordNumber(Channel& channel, int32_t keyNumber) override {
    const OrMiss<int64_t> ordinal = OrdinalOfNextRecord(*channel.file, channel, keyNumber);
    if (ordinal.missed()) return ordinal.miss();
    return static_cast<int32_t>(*ordinal);
  }

  void Write(Channel& channel, CallerBytes record, bool replace) override {
    store::CheckWriteAllowed(channel, record);
    WriteRecordData(*channel.file, channel, CheckedBytes(record), !replace);
  }

  void KeyWrite(Channel& channel, CallerBytes record, CallerBytes key, bool replace, bool keyInData) override {
    store::CheckWriteAllowed(channel, record);
    const std::span<const uint8_t> bytes = CheckedBytes(record);
    WriteRecordWithKey(*channel.file, channel, bytes, CheckedBytes(key), !replace, keyInData);
  }

  void IndexWrite(Channel& channel, CallerBytes record, uint32_t index, bool replace) override {
    WriteRecordAtIndex(*channel.file, channel, CheckedBytes(record), index, !replace);
  }

  void Remove(Channel& channel) override { RemoveCurrentRecord(*channel.file, channel); }

  void KeyRemove(Channel& channel, CallerBytes key) override {
    RemoveRecordByKey(*channel.file, channel, CheckedBytes(key));
  }

  void IndexRemove(Channel& channel, uint32_t index) override { RemoveRecordAtIndex(*channel.file, channel, index); }

  void RecordRemove(Channel& channel, int32_t recordNumber, int32_t keyNumber) override {
    RemoveRecordByOrdinal(*channel.file, channel, recordNumber, keyNumber);
  }

  void Flush(Channel& channel) override { SetAsideRecordData(*channel.file, channel); }

  void FileLock(Channel& channel, const store::LockWait& wait) override { store::LockLocalFile(channel, wait); }
  void FileUnlock(Channel& channel, const store::LockWait& wait) override { store::UnlockLocalFile(channel, wait); }
  void RecordUnlock(Channel& channel) override { store::UnlockRecord(*channel.file, channel); }

  // 13 when the file is not held exclusively (file lock or exclusive open)
  // or, then, the handle is read-only: through a read-only handle the
  // password could be replaced by someone who opened the file without
  // knowing it (types 1 and 3). Types other than 0..3 count as 0.
  void PasswordSet(Channel& channel, std::span<const uint8_t> password, uint8_t kind) override {
    store::FileControl& file = *channel.file;
    if (!HeldExclusively(file)) RaiseError(kErrAccessMode);
    if (ReadOnly(channel)) RaiseError(kErrAccessMode);
    store::ChangePassword(file, kind <= 3 ? kind : 0, password.data(), password.size());
  }

  // 13 when this file has a password already, the handle is read-only or the
  // file is not held exclusively; 17 when the source is not a keyed file; 53
  // when it has no password.
  void PasswordCopy(Channel& channel, Channel& source) override {
    store::FileControl& file = *channel.file;
    if (file.passwordState.itemLength > 0) RaiseError(kErrAccessMode);
    if (ReadOnly(channel)) RaiseError(kErrAccessMode);
    if (!HeldExclusively(file)) RaiseError(kErrAccessMode);
    const store::FileControl& from = *source.file;
    if (from.fileType != store::kKindKeyed) RaiseError(kErrFileType);
    if (from.passwordState.itemLength <= 0) RaiseError(kErrInvalidPassword);
    const std::array<uint8_t, 9> item = from.passwordState.item;
    const size_t itemLength = std::min(static_cast<size_t>(from.passwordState.itemLength), item.size());
    store::ChangePassword(file, store::kPasswordModeCopy, item.data(), itemLength);
  }

  // 13 for a read-only handle, a file not held exclusively or a file that
  // holds records.
  void PasswordRemove(Channel& channel) override {
    store::FileControl& file = *channel.file;
    if (ReadOnly(channel)) RaiseError(kErrAccessMode);
    if (!HeldExclusively(file)) RaiseError(kErrAccessMode);
    if (file.recordCount != 0) RaiseError(kErrAccessMode);
    store::ChangePassword(file, store::kPasswordModeRemove, nullptr, 0);
  }

  // Error 2 when the header's second part cannot be read; a capacity equal
  // to the text's length is too small.
  void GetKeyLayout(Channel& channel, char* buffer, size_t* size) override {
    const std::string text = KeyLayoutTextOf(*channel.file);
    store::NeedRoom(buffer, size, text.size() + 1);
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = 0;
    *size = text.size() + 1;
  }

  void GetRawKeyLayout(Channel& channel, void* buffer, size_t* size) override {
    const std::vector<uint8_t> layout = RawKeyLayoutOf(*channel.file);
    store::NeedRoom(buffer, size, layout.size());
    std::memcpy(buffer, layout.data(), layout.size());
  }

  void ExecuteDirection(Channel& channel, int32_t steps) override { MoveAlongCurrentKey(*channel.file, channel, steps); }

  uint64_t GetFileTime(Channel& channel, int32_t which) override {
    return store::GetLocalFileTime(*channel.file, which);
  }

  void SetFileTime(Channel& channel, uint64_t seconds, int32_t which) override {
    store::SetLocalFileTime(*channel.file, seconds, which);
  }

  int32_t GetFileInfo(Channel& channel, int32_t which) override {
    if (store::IsKeyedFileItem(which)) return KeyedFileItem(*channel.file, which);
    return store::LocalFileInfo(channel, which);
  }

  void GetDictionaryInfo(Channel& channel, void* buffer, size_t* size, int32_t which) override {
    store::CopyDictionaryInfo(*channel.file, buffer, size, which);
  }

  // The capacity is compared with the entry's length as signed 32-bit
  // numbers; 11 when the position is not in the chain.
  void DictionaryRead(Channel& channel, int32_t element, void* buffer, size_t* size) override {
    const std::vector<uint8_t> entry = keyed::DictionaryRead(*channel.file, element);
    const auto length = static_cast<int32_t>(entry.size());
    if (length > static_cast<int32_t>(*size) || (buffer == nullptr && length > 0)) {
      *size = entry.size();
      RaiseError(kErrStringLength);
    }
    if (length > 0) std::memcpy(buffer, entry.data(), entry.size());
    *size = entry.size();
  }

  void DictionaryWrite(Channel& channel, int32_t element, CallerBytes entry) override {
    store::RefuseReadOnly(channel);
    const std::span<const uint8_t> bytes = CheckedBytes(entry);
    keyed::DictionaryWrite(*channel.file, element, bytes.data(), bytes.size());
  }

  // 13 also while this process holds the file's header lock.
  void DictionaryRemove(Channel& channel, int32_t element) override {
    store::RefuseReadOnly(channel);
    if ((channel.file->flags & store::kFlagHeaderLocked) != 0) RaiseError(kErrAccessMode);
    keyed::DictionaryRemove(*channel.file, element);
  }

  // The directory (key names, password, dictionary) stays.
  void Purge(Channel& channel, store::WakeSignal* turn) override {
    store::CheckPurgeAllowed(*channel.file);
    store::ClearKeyedFile(*channel.file, turn);
    ResetKeyPositions(*channel.file, channel);
  }

  // The last handle writes back everything cached and gives up the header
  // lock; any handle gives back its record lock and its buffers.
  void Close(Channel& channel) override {
    FirstError first;
    first.Run([&] { store::UnlockRecord(*channel.file, channel); });
    first.Run([&] { store::ReleaseKeyedFile(*channel.file, channel); });
    first.RaiseIfFailed();
  }
};

}  // namespace

std::unique_ptr<store::FileBackend> MakeKeyedBackend() { return std::make_unique<KeyedBackend>(); }

}  // namespace velk::keyed
