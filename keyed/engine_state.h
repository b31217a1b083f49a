// The keyed engine's state: per file the descent path of the last key
// search and the buffer of the record image last loaded; per handle its
// position in every key and the found entry of the last search or step.
//
// The state hangs off FileControl::keyedState and Channel::engineState. It
// is made by SetUpKeyedChannel at open, or on first use by the accessors
// below, and dies with the FileControl or with the channel entry.
//
// Thread safety: the state of a file and of its channels is used only by the
// thread that owns the file for the call (the core's ownership rule).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "keyed/key_definition.h"

namespace velk::store {
struct Channel;
struct FileControl;
}  // namespace velk::store

namespace velk::keyed {

// A tree is at most this deep; the path has room for no more levels.
inline constexpr int kMaxDepth = 16;

// The descent path left by the last search or step on any key of the file.
// Level 0 is the root; indexes[i] is the entry through which the descent
// left blocks[i], and for the last level the entry reached. Valid only within
// the call that made it.
struct KeyPath {
  int32_t depth = 0;
  std::array<uint32_t, kMaxDepth> blocks{};
  std::array<int32_t, kMaxDepth> indexes{};
  int32_t leftover = 0;  // steps StepEntries could not take; 0 after a step
};

// The length byte of a key value that stands for "before the first entry"
// (a fresh position) or for the end-of-file entry.
inline constexpr uint8_t kEndLength = 0xFF;

// A handle's position in one key: the key value of its current entry (a key
// buffer, keySize + 1 bytes) and, when known, the block and index where it
// was seen. The block and index are hints (block 0 = unknown).
struct KeyPosition {
  uint32_t block = 0;
  int32_t index = 0;
  std::vector<uint8_t> keyValue;
};

struct KeyPositionTable {
  uint32_t currentRecord = 0;  // address of the handle's current record; 0 = none
  std::array<KeyPosition, kMaxKeys> positions;
  // The entry reached by the last search or step.
  uint32_t foundRecord = 0;   // -pointer of that entry
  uint32_t foundBlock = 0;
  int32_t foundIndex = 0;
  std::vector<uint8_t> foundKey;  // a key buffer of the largest key size
  uint8_t foundKeyNumber = 0;
  // A second position for the key calls; its key value is searchKey.
  uint32_t spareBlock = 0;
  int32_t spareIndex = 0;
  std::vector<uint8_t> searchKey;  // a key buffer of the largest key size
};

// Where a fixed-record storage-order scan of one handle stands: the slot it
// returned last, the file end seen when the scan began, and the next
// 512-aligned position at which a block may begin.
struct StorageScan {
  bool active = false;
  uint32_t lastSlot = 0;
  uint32_t endOfFile = 0;
  uint32_t probe = 0;
};

struct KeyedChannelState {
  KeyPositionTable keys;
  StorageScan scan;
};

struct KeyedFileState {
  KeyPath path;
  // The record image last loaded (FileControl::loadedImage points into it);
  // storedRecordSize bytes. Kept from call to call, so that the next call can
  // still use the image the previous read loaded.
  std::vector<uint8_t> image;
};

// The key tables of an open keyed file. Error 120 when the open built none.
const KeyTables& TablesOf(const store::FileControl& file);

// The engine state of a file, made on first use.
KeyedFileState& FileStateOf(store::FileControl& file);

// The engine state of a handle of `file`, made on first use as
// SetUpKeyedChannel makes it. Error 120 when the file has no key tables.
KeyedChannelState& ChannelStateOf(store::FileControl& file, store::Channel& channel);

// The handle set-up of an open keyed file: a key position table whose every
// position is "before the first entry" (length byte 0xFF, zero key bytes),
// the found and search key buffers, the three record image buffers of
// recordImageSize bytes, the stored record size, and the file's lastKey.
// Error 120 when the file has no key tables.
void SetUpKeyedChannel(store::FileControl& file, store::Channel& channel);

}  // namespace velk::keyed
