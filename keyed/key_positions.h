// The keyed engine's per-file and per-handle state that the open builds: the
// key definition tables of a keyed FileControl, and the key position table
// of a handle with the key value buffers it points into.
//
// A key value buffer is a length byte followed by the key's bytes; the length
// byte 0xFF means "before the first entry".
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "keyed/key_definition.h"
#include "store/channel.h"

namespace velk::store {
struct Channel;
struct FileControl;
}  // namespace velk::store

namespace velk::keyed {

inline constexpr uint8_t kBeforeFirstEntry = 0xFF;

struct KeyPosition {
  uint32_t block = 0;  // key block where the entry was seen; 0 = unknown
  int32_t index = 0;   // its index in that block
  uint8_t* keyValue = nullptr;  // the key value of the handle's entry in this key
};

// One per handle of a keyed file (the Channel's engine state). Every pointer
// points into `keyArea`, which is allocated once at open and never resized,
// so the table is neither copied nor moved.
// Where a fixed-record storage-order scan of one handle stands: the slot it
// returned last, the file end seen when the scan began, and the next
// 512-aligned position at which a block may begin.
struct StorageScan {
  bool active = false;
  uint32_t lastSlot = 0;
  uint32_t endOfFile = 0;
  uint32_t probe = 0;
};

struct KeyPositionTable : store::ChannelEngineState {
  uint32_t currentRecord = 0;  // address of the handle's current record; 0 = none
  std::array<KeyPosition, kMaxKeys> positions{};
  // The entry reached by the last search or step.
  uint32_t foundRecord = 0;
  uint32_t foundBlock = 0;
  int32_t foundIndex = 0;
  uint8_t* foundKey = nullptr;
  uint8_t foundKeyNumber = 0;
  // A position used by the key calls; its key value is `searchKey`.
  uint32_t spareBlock = 0;
  int32_t spareIndex = 0;
  uint8_t* searchKey = nullptr;
  // keyAreaSize bytes: foundKey and searchKey (largestKeyTotal bytes each),
  // then one buffer of keySize + 1 bytes per existing key.
  std::vector<uint8_t> keyArea;
  // The handle's own storage-order scan: a new handle, even in a reused
  // channel slot, starts without one.
  StorageScan scan;

  KeyPositionTable() = default;
  KeyPositionTable(const KeyPositionTable&) = delete;
  KeyPositionTable& operator=(const KeyPositionTable&) = delete;
};

// The key tables of an open keyed file. Raises 120 when the FileControl has
// none (it was not built by the keyed open).
const KeyTables& KeyTablesOf(const store::FileControl& file);

// The key position table of a handle of a keyed file. Raises 120 when the
// handle has none.
KeyPositionTable& KeyPositionsOf(store::Channel& channel);

// Puts the handle before the first entry of every key and forgets its
// current record and last found entry (after a clear of the file). Raises
// 120 when the file or the handle has no key state.
void ResetKeyPositions(const store::FileControl& file, store::Channel& channel);

}  // namespace velk::keyed
