// What the core's open hands to the open step of a keyed or indexed file:
// the file's first bytes, its descriptor, the handle's channel and, when the
// file is open in the process already, the FileControl to share.
#pragma once

#include <cstdint>

namespace velk::store {

struct Channel;
struct FileControl;

// Stored open mode bits: a password came with the open (`password` is
// valid only then); the handle is read-only (a file whose password allows
// reading opens without the password only so).
inline constexpr uint32_t kOpenModePasswordGiven = 0x400000;
inline constexpr uint32_t kOpenModeReadOnly = 0x04;

struct OpenRequest {
  // The 256 bytes read from the start of the file (first open only).
  const uint8_t* header = nullptr;
  // The file's descriptor (first open only). The open step takes it over:
  // it becomes the new FileControl's, and it is closed when the open fails.
  int descriptor = -1;
  Channel* channel = nullptr;  // the handle's channel table entry
  const char* path = nullptr;  // as the caller wrote it
  const char* password = nullptr;  // null: no password given
  int32_t passwordLength = 0;
  uint32_t mode = 0;  // the stored open mode
  // The process's FileControl of this file when the open shares it (its
  // handleCount already counts the new handle), else null.
  FileControl* shared = nullptr;
};

}  // namespace velk::store
