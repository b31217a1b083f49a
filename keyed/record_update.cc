/*
 * Turns each write or remove into an EngineCall that says how to find the record, then hands it to
 * WriteRecord or RemoveRecord. Written bytes travel through the handle's recordImage, with
 * imageLength marking where they end. Data set aside in stringChain waits there until a later
 * write joins it to the bytes then in the buffer.
 */
#include "keyed/record_update.h"

#include <algorithm>
#include <cstring>

#include "base/error.h"
#include "keyed/engine_call.h"
#include "keyed/record_image.h"
#include "keyed/record_remove.h"
#include "keyed/record_write.h"
#include "store/call_options.h"
#include "store/channel.h"
#include "store/file_control.h"

namespace velk::keyed {
namespace {

// With an outside key of 10 bytes the data starts at 13: status byte at 0, key at 1 to 10, data
// length at 11 and 12.
size_t DataOffset(const store::FileControl& file) { return OutsideKeyLength(file) + kImagePrefix; }

int32_t KeyLengthOf(std::span<const uint8_t> key) {
  // The cap keeps an oversized key from turning into a negative length.
  return static_cast<int32_t>(std::min<size_t>(key.size(), 0x7FFFFFFF));
}

EngineCall RemoveCall(store::FileControl& file, store::Channel& channel) {
  EngineCall call(file, channel);
  call.verb = kVerbRemove;
  call.options.lockOptions = store::kReleasePreviousLock;
  return call;
}

}  // namespace

void PlaceRecordData(store::FileControl& file, store::Channel& channel, std::span<const uint8_t> record) {
  // A negative record length counts as 0, so only an empty record passes.
  if (record.size() > static_cast<size_t>(std::max(file.recordLength, 0))) RaiseError(kErrEndOfRecord);
  const size_t offset = DataOffset(file);
  std::vector<uint8_t>& image = channel.recordImage;
  const size_t imageSize = static_cast<size_t>(std::max(file.recordImageSize, 0));
  const size_t wanted = std::max<size_t>(offset + record.size(), imageSize);
  // The buffer only grows. Bytes left behind the new data are zeroed later by the writer's
  // PrepareImage, which also stores the length field.
  if (image.size() < wanted) image.resize(wanted, 0);
  if (!record.empty()) std::memcpy(image.data() + offset, record.data(), record.size());
  // The length includes the prefix: 20 bytes at offset 13 give 33, and PrepareImage subtracts 13
  // again.
  channel.imageLength = static_cast<int32_t>(offset + record.size());
}

// Each write makes its engine call before it places the record: a handle
// whose engine state is set up on first use gets fresh record buffers.
void WriteRecordData(store::FileControl& file, store::Channel& channel, std::span<const uint8_t> record,
                     bool insertOnly) {
  EngineCall call(file, channel);
  PlaceRecordData(file, channel, record);
  WriteRecord(call, WriteRequest{insertOnly, false, false});
}

void WriteRecordWithKey(store::FileControl& file, store::Channel& channel, std::span<const uint8_t> record,
                        std::span<const uint8_t> key, bool insertOnly, bool keyInDataAllowed) {
  EngineCall call(file, channel);
  PutCallerBytes(call, key.data(), KeyLengthOf(key));
  // In this mode ChooseKeyZero copies the key into the image itself, so only the data is placed
  // here.
  call.mode = LocateMode::kKey;
  PlaceRecordData(file, channel, record);
  WriteRecord(call, WriteRequest{insertOnly, false, keyInDataAllowed});
}

void WriteRecordAtIndex(store::FileControl& file, store::Channel& channel, std::span<const uint8_t> record,
                        uint32_t index, bool insertOnly) {
  EngineCall call(file, channel);
  call.mode = LocateMode::kIndex;
  call.recordIndex = index;
  call.recordNumber = static_cast<int32_t>(index);
  PlaceRecordData(file, channel, record);
  // This is the only write that permits carry-over. KeyFromIndex demands an existing record, so
  // insertOnly always ends in an error here.
  WriteRecord(call, WriteRequest{insertOnly, true, false});
}

void RemoveCurrentRecord(store::FileControl& file, store::Channel& channel) {
  EngineCall call = RemoveCall(file, channel);
  RemoveRecord(call);
}

void RemoveRecordByKey(store::FileControl& file, store::Channel& channel, std::span<const uint8_t> key) {
  EngineCall call = RemoveCall(file, channel);
  call.keyNumber = 0;
  PutCallerBytes(call, key.data(), KeyLengthOf(key));
  call.mode = LocateMode::kKey;
  RemoveRecord(call);
}

void RemoveRecordAtIndex(store::FileControl& file, store::Channel& channel, uint32_t index) {
  EngineCall call = RemoveCall(file, channel);
  call.mode = LocateMode::kIndex;
  call.recordIndex = index;
  call.recordNumber = static_cast<int32_t>(index);
  RemoveRecord(call);
}

void RemoveRecordByOrdinal(store::FileControl& file, store::Channel& channel, int32_t ordinal, int32_t keyNumber) {
  EngineCall call = RemoveCall(file, channel);
  call.mode = LocateMode::kOrdinal;
  // Here recordNumber carries a position in key order, not a record number.
  call.recordNumber = ordinal;
  call.keyNumber = keyNumber;
  RemoveRecord(call);
}

void SetAsideRecordData(store::FileControl& file, store::Channel& channel) {
  if (!HasLongRecords(file) || !IsMapBased(file)) RaiseError(kErrEndOfRecord);
  const int32_t offset = static_cast<int32_t>(DataOffset(file));
  // An empty part would give a long record an empty main piece.
  if (channel.imageLength <= offset) return;
  // Limits the copy to bytes the buffer really has: offset 13, imageLength 33 and a 30-byte buffer
  // give 17, not 20.
  const size_t held = channel.recordImage.size() - std::min(channel.recordImage.size(), size_t(offset));
  const size_t length = std::min(static_cast<size_t>(channel.imageLength - offset), held);
  const auto start = channel.recordImage.begin() + offset;
  channel.stringChain.emplace_back(start, start + static_cast<long>(length));
  // A repeated call now returns early instead of queuing the same bytes twice.
  channel.imageLength = offset;
}

}  // namespace velk::keyed
