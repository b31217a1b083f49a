#include "keyed/engine_state.h"

#include <algorithm>
#include <memory>

#include "core/error.h"
#include "store/channel.h"
#include "store/file_control.h"

namespace velk::keyed {
namespace {

// The size of the found and search key buffers: the largest buffer any key
// of the file needs.
size_t LargestKeyBuffer(const KeyTables& tables) {
  size_t largest = static_cast<size_t>(std::max<int32_t>(tables.largestKeyTotal, 1));
  for (int k = 0; k < tables.keyCount; ++k) {
    largest = std::max<size_t>(largest, tables.keys[k].keySize + 1u);
  }
  return largest;
}

std::shared_ptr<KeyedChannelState> MakeChannelState(const KeyTables& tables) {
  auto state = std::make_shared<KeyedChannelState>();
  KeyPositionTable& t = state->keys;
  const size_t largest = LargestKeyBuffer(tables);
  t.foundKey.assign(largest, 0);
  t.searchKey.assign(largest, 0);
  for (int k = 0; k < tables.keyCount; ++k) {
    t.positions[k].keyValue.assign(tables.keys[k].keySize + 1u, 0);
    t.positions[k].keyValue[0] = kEndLength;
  }
  return state;
}

}  // namespace

const KeyTables& TablesOf(const store::FileControl& file) {
  if (file.keyTables == nullptr) RaiseError(kErrInternal);
  return *file.keyTables;
}

KeyedFileState& FileStateOf(store::FileControl& file) {
  if (file.keyedState == nullptr) file.keyedState = std::make_shared<KeyedFileState>();
  return *file.keyedState;
}

KeyedChannelState& ChannelStateOf(store::FileControl& file, store::Channel& channel) {
  if (channel.engineState == nullptr) SetUpKeyedChannel(file, channel);
  return *channel.engineState;
}

void SetUpKeyedChannel(store::FileControl& file, store::Channel& channel) {
  const KeyTables& tables = TablesOf(file);
  channel.engineState = MakeChannelState(tables);
  const size_t imageSize = static_cast<size_t>(std::max<int32_t>(file.recordImageSize, 0));
  channel.recordImage.assign(imageSize, 0);
  channel.recordCopy.assign(imageSize, 0);
  channel.workImage.assign(imageSize, 0);
  channel.storedRecordSize = file.storedRecordSize;
  file.lastKey = static_cast<uint8_t>(std::max(tables.keyCount - 1, 0));
}

}  // namespace velk::keyed
