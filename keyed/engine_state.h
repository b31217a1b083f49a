// The keyed engine's per-file state: the descent path of the last key
// search and the buffer of the record image last loaded. (A handle's
// position in every key and its storage-order scan are its
// KeyPositionTable, keyed/key_positions.h.)
//
// The state hangs off FileControl::engineState, is made on first use and dies
// with the FileControl.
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

struct KeyedFileState : store::FileEngineState {
  KeyPath path;
  // The record image last loaded (FileControl::loadedImage points into it);
  // storedRecordSize bytes. Kept from call to call, so that the next call can
  // still use the image the previous read loaded.
  std::vector<uint8_t> image;
};

// The engine state of a file, made on first use.
KeyedFileState& FileStateOf(store::FileControl& file);

}  // namespace velk::keyed
