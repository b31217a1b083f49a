#include "store/indexed_backend.h"

#include <cstring>

#include "base/error.h"
#include "store/call_options.h"
#include "store/channel.h"
#include "store/clear_file.h"
#include "store/dictionary_info.h"
#include "store/file_control.h"
#include "store/file_facts.h"
#include "store/file_release.h"
#include "store/indexed_file.h"
#include "store/record_locks.h"

namespace velk::store {
namespace {

class IndexedBackend final : public FileBackend {
 public:
  OrMiss<RecordView> Read(Channel& channel, int32_t readMode) override {
    const OrMiss<int32_t> count = ReadIndexed(*channel.file, channel, CallOptions{static_cast<uint32_t>(readMode)});
    if (count.missed()) return count.miss();
    return RecordView{channel.recordImage.data(), *count};
  }

  // The index is the handle's current record number already.
  OrMiss<RecordView> IndexRead(Channel& channel, uint32_t, int32_t readMode) override {
    return Read(channel, readMode);
  }

  // Record `recordNumber` counted from 1 (2 beyond the record limit), then
  // the key number: 0 or more must not exceed the file's highest key (80).
  OrMiss<RecordView> RecordRead(Channel& channel, int32_t recordNumber, int32_t keyNumber,
                                int32_t readMode) override {
    if (const OrMiss<void> seek = SeekIndexed(*channel.file, channel, recordNumber, true); seek.missed()) {
      return seek.miss();
    }
    if (keyNumber >= 0 && keyNumber > channel.file->lastKey) RaiseError(kErrInvalidKeyDefinition);
    return Read(channel, readMode);
  }

  OrMiss<void> GetKey(Channel& channel, KeyBuffer key, int32_t keyNumber, int32_t which) override {
    CheckKeyKind(which);
    return FileBackend::GetKey(channel, key, keyNumber, which);
  }

  // 2 at or beyond the record limit.
  OrMiss<void> PositionSeek(Channel& channel, uint32_t position) override {
    return SeekIndexed(*channel.file, channel, position, false);
  }

  OrMiss<int64_t> NextPosition(Channel& channel, int32_t) override {
    const OrMiss<int32_t> current = CheckIndexedPosition(*channel.file, channel);
    if (current.missed()) return current.miss();
    return int64_t{*current};
  }

  OrMiss<int32_t> RecordNumber(Channel& channel, int32_t) override {
    const OrMiss<int32_t> current = CheckIndexedPosition(*channel.file, channel);
    if (current.missed()) return current.miss();
    return *current + 1;
  }

  void Write(Channel& channel, CallerBytes record, bool) override {
    CheckWriteAllowed(channel, record);
    Place(channel, CheckedBytes(record));
  }

  // An indexed file has no keys: 13 once the arguments are checked.
  void KeyWrite(Channel& channel, CallerBytes record, CallerBytes key, bool replace, bool keyInData) override {
    CheckWriteAllowed(channel, record);
    CheckedBytes(record);
    CheckedBytes(key);
    FileBackend::KeyWrite(channel, record, key, replace, keyInData);
  }

  void IndexWrite(Channel& channel, CallerBytes record, uint32_t, bool) override {
    Place(channel, CheckedBytes(record));
  }

  // Nothing is set aside: an indexed record is written whole.
  void Flush(Channel&) override {}

  void FileLock(Channel& channel, const LockWait& wait) override { LockLocalFile(channel, wait); }
  void FileUnlock(Channel& channel, const LockWait& wait) override { UnlockLocalFile(channel, wait); }
  void RecordUnlock(Channel& channel) override { UnlockRecord(*channel.file, channel); }

  // A file not held exclusively is refused (13) before its kind (17).
  void PasswordSet(Channel& channel, std::span<const uint8_t> password, uint8_t kind) override {
    if ((channel.file->flags & kFlagExclusiveUse) == 0) RaiseError(kErrAccessMode);
    FileBackend::PasswordSet(channel, password, kind);
  }

  uint64_t GetFileTime(Channel& channel, int32_t which) override { return GetLocalFileTime(*channel.file, which); }

  void SetFileTime(Channel& channel, uint64_t seconds, int32_t which) override {
    SetLocalFileTime(*channel.file, seconds, which);
  }

  // The items of keyed files only are 0.
  int32_t GetFileInfo(Channel& channel, int32_t which) override { return LocalFileInfo(channel, which); }

  // No directory: no note, no names, no blocks (81). Reading, writing and
  // removing entries keep the default refusal.
  void GetDictionaryInfo(Channel& channel, void* buffer, size_t* size, int32_t which) override {
    CopyDictionaryInfo(*channel.file, buffer, size, which);
  }

  // The handle goes back to record 0.
  void Purge(Channel& channel, WakeSignal*) override {
    CheckPurgeAllowed(*channel.file);
    ClearIndexedFile(*channel.file, &channel);
  }

  void Close(Channel& channel) override {
    FirstError first;
    first.Run([&] { UnlockRecord(*channel.file, channel); });
    FreeChannelBuffers(channel);
    first.RaiseIfFailed();
  }

 private:
  // Places the record into the handle's record buffer and writes it at the
  // current record number (errors of WriteIndexed: 2, 16, 0, ...).
  static void Place(Channel& channel, std::span<const uint8_t> record) {
    FileControl& file = *channel.file;
    if (channel.recordImage.size() < static_cast<size_t>(file.recordLength)) {
      channel.recordImage.resize(static_cast<size_t>(file.recordLength));
    }
    // The caller may pass back the buffer of its last read: the bytes can
    // overlap the record buffer.
    if (!record.empty()) std::memmove(channel.recordImage.data(), record.data(), record.size());
    channel.imageLength = static_cast<int32_t>(record.size());
    WriteIndexed(file, channel);
  }
};

}  // namespace

std::unique_ptr<FileBackend> MakeIndexedBackend() { return std::make_unique<IndexedBackend>(); }

}  // namespace velk::store
