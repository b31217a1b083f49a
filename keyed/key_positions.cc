/*
 * Gives checked, typed access to the key state attached to a file and to a handle, and uses both
 * to rewind a handle.
 */
#include "keyed/key_positions.h"

#include <algorithm>

#include "base/error.h"
#include "store/channel.h"
#include "store/file_control.h"

namespace velk::keyed {

const KeyTables& KeyTablesOf(const store::FileControl& file) {
  if (file.keyTables == nullptr) RaiseError(kErrInternal);
  return static_cast<const KeyTables&>(*file.keyTables);
}

KeyPositionTable& KeyPositionsOf(store::Channel& channel) {
  if (channel.engineState == nullptr) RaiseError(kErrInternal);
  return static_cast<KeyPositionTable&>(*channel.engineState);
}

void ResetKeyPositions(const store::FileControl& file, store::Channel& channel) {
  // Both lookups precede the first write, so a raise leaves the positions untouched.
  const KeyTables& tables = KeyTablesOf(file);
  KeyPositionTable& table = KeyPositionsOf(channel);
  table.currentRecord = 0;
  table.foundRecord = 0;
  table.foundBlock = 0;
  table.foundIndex = 0;
  table.foundKeyNumber = 0;
  table.spareBlock = 0;
  table.spareIndex = 0;
  for (int k = 0; k < kMaxKeys; ++k) {
    KeyPosition& position = table.positions[k];
    // Block 0 makes NextEntry and PriorEntry skip the remembered block and search by key value.
    position.block = 0;
    position.index = 0;
    if (position.keyValue == nullptr) continue;
    std::fill_n(position.keyValue, size_t{tables.keys[k].keySize} + 1, uint8_t{0});
    // Must follow the fill, which zeroes the length byte too: keySize 10 clears 11 bytes.
    position.keyValue[0] = kBeforeFirstEntry;
  }
}

}  // namespace velk::keyed
