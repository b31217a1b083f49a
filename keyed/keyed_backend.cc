#include "keyed/keyed_backend.h"

#include <cstring>
#include <span>
#include <vector>

#include "base/error.h"
#include "keyed/record_access.h"
#include "keyed/record_update.h"
#include "store/channel.h"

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

RecordView ViewOf(const RecordData& data) { return RecordView{data.data, data.length}; }

class KeyedBackend final : public store::FileBackend {
 public:
  RecordView Read(Channel& channel, int32_t readMode) override {
    return ViewOf(ReadNextRecord(*channel.file, channel, readMode));
  }

  RecordView KeyRead(Channel& channel, CallerBytes key, int32_t keyNumber, int32_t readMode) override {
    return ViewOf(ReadRecordByKey(*channel.file, channel, KeyBytes(key), keyNumber, readMode));
  }

  RecordView IndexRead(Channel& channel, uint32_t index, int32_t readMode) override {
    return ViewOf(ReadRecordByIndex(*channel.file, channel, index, readMode));
  }

  RecordView RecordRead(Channel& channel, int32_t recordNumber, int32_t keyNumber, int32_t readMode) override {
    return ViewOf(ReadRecordByOrdinal(*channel.file, channel, recordNumber, keyNumber, readMode));
  }

  // A buffer too small takes nothing and learns the needed length (46).
  void GetKey(Channel& channel, store::KeyBuffer key, int32_t keyNumber, int32_t which) override {
    store::CheckKeyKind(which);
    const std::vector<uint8_t> value = KeyOfHandle(*channel.file, channel, keyNumber, which);
    const auto length = static_cast<int32_t>(value.size());
    if (*key.length < length) {
      *key.length = length;
      RaiseError(kErrStringLength);
    }
    if (length > 0) std::memcpy(key.data, value.data(), value.size());
    *key.length = length;
  }

  void KeySeek(Channel& channel, CallerBytes key, int32_t keyNumber) override {
    SeekKey(*channel.file, channel, KeyBytes(key), keyNumber);
  }

  // A keyed file's position does not change.
  void PositionSeek(Channel& channel, uint32_t) override { CheckPositionSeek(*channel.file); }

  int64_t NextPosition(Channel& channel, int32_t keyNumber) override {
    return NextRecordNumber(*channel.file, channel, keyNumber);
  }

  int64_t KeyPosition(Channel& channel, CallerBytes key, int32_t keyNumber) override {
    return RecordNumberOfKey(*channel.file, channel, KeyBytes(key), keyNumber);
  }

  int32_t RecordNumber(Channel& channel, int32_t keyNumber) override {
    return static_cast<int32_t>(OrdinalOfNextRecord(*channel.file, channel, keyNumber));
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
};

}  // namespace

std::unique_ptr<store::FileBackend> MakeKeyedBackend() { return std::make_unique<KeyedBackend>(); }

}  // namespace velk::keyed
