// The per-call argument fields that the exported functions fill before they
// hand a call to the file engine or the remote client. One set per service;
// the handle lookup clears `callMode` at the start of every file call, and
// VelkOpen clears the whole set.
#pragma once

#include <cstdint>

namespace velk {

// callMode bits.
inline constexpr uint32_t kModeWholeRecord = 0x100000;
inline constexpr uint32_t kModeIndex = 0x200000;
inline constexpr uint32_t kModeKeyGiven = 0x400000;
inline constexpr uint32_t kModeOrdinal = 0x2000000;
inline constexpr uint32_t kModeNoReplace = 0x80000000u;

struct CallArguments {
  // Open (VelkOpen, VelkFileCreate, VelkErase).
  const char* path = nullptr;  // the call's copy, in the scratch area
  const char* password = nullptr;
  int32_t passwordLength = 0;
  int32_t storedRecordSize = 0;
  // Record access and update.
  uint32_t recordIndexHigh = 0, recordIndexLow = 0;
  int32_t recordNumber = 0;
  int32_t lockOptions = 0;
  uint32_t callMode = 0;
  int64_t positionResult = 0;
};

}  // namespace velk
