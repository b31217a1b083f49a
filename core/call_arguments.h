// The per-call argument fields of an open that the exported functions fill
// before they hand the call to the open steps. One set per service; VelkOpen
// clears the whole set.
#pragma once

#include <cstdint>

namespace velk {

struct CallArguments {
  // Open (VelkOpen, VelkFileCreate, VelkErase).
  const char* path = nullptr;  // the call's copy, in the scratch area
  const char* password = nullptr;
  int32_t passwordLength = 0;
  int32_t storedRecordSize = 0;
};

}  // namespace velk
