// The per-call argument fields that the exported functions fill before they
// hand a call to the file engine or the remote client. One set per service;
// the handle lookup clears `callMode` at the start of every file call, and
// VelkOpen clears the whole set.
#pragma once

#include <cstdint>

namespace velk {

// callVerb values.
inline constexpr uint8_t kVerbRead = 0xCC;
inline constexpr uint8_t kVerbReadLock = 0xAE;
inline constexpr uint8_t kVerbFind = 0xB0;
inline constexpr uint8_t kVerbWrite = 0xE8;
inline constexpr uint8_t kVerbRemove = 0xD0;
inline constexpr uint8_t kVerbErase = 0xA9;

// callMode bits.
inline constexpr uint32_t kModeWholeRecord = 0x100000;
inline constexpr uint32_t kModeIndex = 0x200000;
inline constexpr uint32_t kModeKeyGiven = 0x400000;
inline constexpr uint32_t kModeOrdinal = 0x2000000;
inline constexpr uint32_t kModeNoReplace = 0x80000000u;

struct CallArguments {
  // Open (VelkOpen, VelkFileCreate, VelkErase).
  int32_t openMode = 0;
  int32_t kind = 0;
  int32_t descriptor = -1;
  const char* path = nullptr;  // the call's copy, in the scratch area
  const char* password = nullptr;
  int32_t passwordLength = 0;
  int32_t storedRecordSize = 0;
  // Record access and update.
  int32_t keyNumber = 0;
  const void* keyData = nullptr;  // keyText
  int32_t keyLength = 0;
  uint32_t recordIndexHigh = 0, recordIndexLow = 0;
  int32_t recordNumber = 0;
  int32_t steps = 0;
  int32_t lockOptions = 0;
  uint8_t callVerb = 0;
  uint32_t callMode = 0;
  int64_t positionResult = 0;
};

}  // namespace velk
