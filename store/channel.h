// Channel: the per-handle state of an open file, one entry of the
// process-wide 250-entry channel table. The core fills the handle number,
// service and flags at open; the engine keeps the handle's lock state, record
// buffers and key positions here.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "store/engine_slots.h"
#include "store/file_backend.h"

namespace velk::store {

struct FileControl;

inline constexpr int kChannelCount = 250;

// The owner of a handle as the layer that opens handles defines it (the
// core's service record derives from this). The store keeps and compares the
// pointer and never looks behind it.
struct ChannelOwner {
 protected:
  ~ChannelOwner() = default;
};

// channelFlags bits.
inline constexpr uint32_t kChannelWriteOnly = 0x04;
inline constexpr uint32_t kChannelReadOnly = 0x08;
inline constexpr uint32_t kChannelPastEnd = 0x10;

struct Channel {
  int32_t handle = 0;  // 0: free entry
  int32_t imageLength = 0;
  int32_t currentIndex = 0;
  int32_t byteOffset = 0;
  // Record lock held by this handle: lockLength 0 = none, -1 = nothing to
  // release at the operating-system level.
  uint32_t lockAddress = 0;
  int32_t lockLength = 0;
  uint32_t index64[2] = {0, 0};
  uint32_t lockHigh = 0, lockLow = 0;
  uint32_t opLockAddress = 0;
  int32_t separator = 0;
  int32_t opLockLength = 0;
  // Record image buffers: the record, a copy, a work area.
  std::vector<uint8_t> recordImage, recordCopy, workImage;
  // The string chain: data parts set aside (VelkFlush) for the next write of
  // a long record, in order. Released at the end of every update.
  std::vector<std::vector<uint8_t>> stringChain;
  uint32_t channelFlags = 0;
  uint8_t currentKey = 0;
  int32_t storedRecordSize = 0;
  FileControl* file = nullptr;
  ChannelOwner* service = nullptr;  // the service that opened the handle
  std::thread::id ownerThread;
  // Engine state the keyed engine adds (its key positions) lives behind this
  // pointer so the table stays cheap to scan.
  std::shared_ptr<ChannelEngineState> engineState;
  // What the handle's calls do for its file's kind; set at open, freed with
  // the entry.
  std::unique_ptr<FileBackend> backend;
};

// The process-wide channel table, of kChannelCount entries unless a file
// server has set another capacity. Guarded by the core's handle-table mutex
// in multithreaded mode; entries of one file are used only by the file's
// owner. Entries never move: the table does not grow while in use.
std::vector<Channel>& ChannelTable();

// Internal, for a file server (never reachable through the C API): gives the
// table `count` entries (at least 1). Only before the library is initialised,
// with no handle open.
void SetChannelCapacity(size_t count);

}  // namespace velk::store
