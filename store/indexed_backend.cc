#include "store/indexed_backend.h"

#include "base/error.h"
#include "store/call_options.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/indexed_file.h"

namespace velk::store {
namespace {

class IndexedBackend final : public FileBackend {
 public:
  RecordView Read(Channel& channel, int32_t readMode) override {
    const int32_t count = ReadIndexed(*channel.file, channel, CallOptions{static_cast<uint32_t>(readMode)});
    return RecordView{channel.recordImage.data(), count};
  }

  // The index is the handle's current record number already.
  RecordView IndexRead(Channel& channel, uint32_t, int32_t readMode) override { return Read(channel, readMode); }

  // Record `recordNumber` counted from 1 (2 beyond the record limit), then
  // the key number: 0 or more must not exceed the file's highest key (80).
  RecordView RecordRead(Channel& channel, int32_t recordNumber, int32_t keyNumber, int32_t readMode) override {
    SeekIndexed(*channel.file, channel, recordNumber, true);
    if (keyNumber >= 0 && keyNumber > channel.file->lastKey) RaiseError(kErrInvalidKeyDefinition);
    return Read(channel, readMode);
  }

  void GetKey(Channel& channel, KeyBuffer key, int32_t keyNumber, int32_t which) override {
    CheckKeyKind(which);
    FileBackend::GetKey(channel, key, keyNumber, which);
  }

  // 2 at or beyond the record limit.
  void PositionSeek(Channel& channel, uint32_t position) override {
    SeekIndexed(*channel.file, channel, position, false);
  }

  int64_t NextPosition(Channel& channel, int32_t) override {
    return CheckIndexedPosition(*channel.file, channel);
  }

  int32_t RecordNumber(Channel& channel, int32_t) override {
    return CheckIndexedPosition(*channel.file, channel) + 1;
  }
};

}  // namespace

std::unique_ptr<FileBackend> MakeIndexedBackend() { return std::make_unique<IndexedBackend>(); }

}  // namespace velk::store
