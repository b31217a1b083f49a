// The process-wide settings and library mutexes that the file store reads.
// The core writes them (VelkLibInit, the option calls); the store and the
// keyed engine only read them, so they live here and the store never needs
// to include the core.
//
// Thread safety: every value is atomic, so readers on any thread see a whole
// value. Library options may change between two calls of another thread;
// option 6 changes only while no file is open.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace velk::store {

// Library option numbers (VelkSetLibOption).
enum LibraryOptionNumber : int {
  kOptionGrowPastMaximum = 0,   // switch, default on
  kOptionReserved1 = 1,         // switch, stored and reported only
  kOptionCutOnClear = 2,        // switch: a clear cuts the file back to 512 bytes
  kOptionReserved3 = 3,         // switch, stored and reported only
  kOptionBlockBuffers = 4,      // count 0..20, default 5: buffers per file
  kOptionSegmentMegabytes = 5,  // count 0..2000, default 0: segment size
  kOptionNoSharing = 6,         // switch: no sharing, no byte-range locks
  kOptionDurable = 7,           // switch, default off: calls survive a power loss
  kOptionMemoryMap = 8,         // switch, default on: trusted reads come from a file map
  kLibraryOptionCount = 9,
};

struct LibrarySettings {
  // Set once by VelkLibInit before the library becomes active.
  std::atomic<bool> multithreaded{false};
  // Switches hold 0 or 1, counts their value.
  std::atomic<int> options[kLibraryOptionCount] = {};
  std::atomic<uint32_t> lockBase{0x80000000u};
  std::atomic<uint16_t> newFileMode{0x180};
  std::atomic<uint8_t> fieldSeparator{0x8A};
  // Updates since the last write-back of every dirty block (16 bits).
  std::atomic<uint16_t> updateCounter{0};
  // For tests only: no file map is made or used, whatever option 8 says, so
  // that a suite can run through the positioned-read path.
  std::atomic<bool> mapsOffForTesting{false};
};

// The one instance. Before VelkLibInit its values are the defaults above with
// every option 0; VelkLibInit sets the option defaults.
LibrarySettings& Settings();

// Readers for the store.
inline bool Multithreaded() { return Settings().multithreaded.load(); }
inline int LibraryOption(int number) { return Settings().options[number].load(); }
inline bool LibrarySwitchOn(int number) { return LibraryOption(number) != 0; }
inline uint32_t LockBase() { return Settings().lockBase.load(); }
inline unsigned NewFileMode() { return Settings().newFileMode.load(); }
inline uint8_t FieldSeparator() { return Settings().fieldSeparator.load(); }

// Adds 1 to the update counter; returns its value before the addition.
inline uint16_t CountUpdate() { return Settings().updateCounter.fetch_add(1); }
inline void ResetUpdateCounter() { Settings().updateCounter.store(0); }

// Library mutexes, all non-recursive, taken only in multithreaded mode (use
// LibraryLock). Order: HandleTableMutex may be held while OpenListMutex,
// BlockClockMutex or a file's ownership mutex is taken, never the reverse.
std::mutex& HandleTableMutex();  // the channel table and the open-file list
std::mutex& BlockClockMutex();   // the block store's buffer use clock
std::mutex& OpenListMutex();     // the keyed-file list and the work on it

// Holds a library mutex for its lifetime in multithreaded mode; does nothing
// in single-threaded mode. Raises 193 when the mutex cannot be taken.
// Released by its destructor, also when a raise passes through.
class LibraryLock {
 public:
  explicit LibraryLock(std::mutex& mutex);
  ~LibraryLock();
  LibraryLock(const LibraryLock&) = delete;
  LibraryLock& operator=(const LibraryLock&) = delete;

 private:
  std::mutex* held_ = nullptr;
};

}  // namespace velk::store
