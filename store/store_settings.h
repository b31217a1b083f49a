// The library settings that the file store reads. The core owns the option
// calls and keeps these values current; the store only reads them (and the
// update counter, which the store itself advances and resets).
//
// Thread safety: the options change only while no file is open (option 6) or
// between calls; the update counter is touched by the owner of a file inside
// its call, so the core's one-call-per-file rule is enough in single-threaded
// mode, and the counter is atomic for multithreaded mode.
#pragma once

#include <atomic>
#include <cstdint>

namespace velk::store {

struct StoreSettings {
  int buffersPerFile = 5;          // library option 4 (0..20)
  int segmentMegabytes = 0;        // library option 5 (0..2000); 0 = no segment files
  bool noOsLocks = false;          // library option 6: no sharing, no byte-range locks
  bool multithreaded = false;      // the library was initialised for several threads
  uint32_t lockBase = 0x80000000;  // base of the byte-range lock area
  unsigned newFileMode = 0x180;    // permission bits of files the store creates
  // Updates of files not held exclusively since the last flush of all blocks
  // (16 bits, as the flush rule counts them).
  std::atomic<uint16_t> updateCounter{0};
  // Receives the diagnostic line of a short block read; none by default.
  void (*diagnostic)(const char* line) = nullptr;
};

// The process-wide settings.
StoreSettings& Settings();

}  // namespace velk::store
