// FileControl: the in-memory state of one open local file, shared by all of
// its handles in the process. Created by the first open of a file, destroyed
// when its last handle closes. A FileControl is used by one thread at a time:
// the thread whose service owns the file.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "store/file_ownership.h"

namespace velk::store {

struct Channel;

// File kind codes (shared with the core's open).
inline constexpr int kKindKeyed = 2;
inline constexpr int kKindIndexed = 3;
inline constexpr int kKindRemote = 28;

// flags bits.
inline constexpr uint32_t kFlagExtendedFormat = 0x01;
inline constexpr uint32_t kFlagExclusiveUse = 0x04;
inline constexpr uint32_t kFlagHeaderLocked = 0x08;
inline constexpr uint32_t kFlagHeaderToWrite = 0x40;
inline constexpr uint32_t kFlagHeldExclusively = 0x80;

struct FileControl {
  FileControl* nextOpenFile = nullptr;
  Channel* channel = nullptr;
  int32_t descriptor = -1;
  int32_t fileType = 0;
  int32_t recordLength = 0;
  int32_t keyLength = 0;
  std::string path;  // the name as the caller wrote it
  // Identity of the file on disk: files are shared by device and inode.
  uint64_t device = 0, inode = 0;
  int32_t recordLimit = 0;
  int32_t recordCount = 0;
  int32_t separator = 0;
  uint32_t flags = 0;
  int32_t handleCount = 0;
  std::array<uint8_t, 256> header{};
  FileOwnership ownership;
  // The keyed-file engine's state (block pool, key tables, ...) is added by
  // the store; see the store's open.
};

}  // namespace velk::store
