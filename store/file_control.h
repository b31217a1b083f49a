// FileControl: the in-memory state of one open local file, shared by all of
// its handles in the process. Created by the first open of a file, destroyed
// when its last handle closes. A FileControl is used by one thread at a time:
// the thread whose service owns the file.
//
// An indexed file uses only the fields up to `ownership`; the rest belongs to
// keyed files (geometry, block pool, segments, update bookkeeping).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/block_buffer.h"
#include "store/engine_slots.h"
#include "store/file_map.h"
#include "store/file_ownership.h"
#include "store/password_state.h"

namespace velk::store {

struct Channel;
struct DirectoryState;  // the directory's parsed lists, owned by the directory code
class RollbackJournal;  // store/rollback_journal.h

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

inline constexpr int kSegmentSlots = 124;  // segment numbers 0..123

struct FileControl {
  FileControl* nextOpenFile = nullptr;
  Channel* channel = nullptr;  // the handle the current call works through
  int32_t descriptor = -1;
  int32_t fileType = 0;
  int32_t recordLength = 0;
  int32_t keyLength = 0;
  std::string path;  // the name as the caller wrote it; segment names derive from it
  // Identity of the file on disk: files are shared by device and inode.
  uint64_t device = 0, inode = 0;
  int32_t recordLimit = 0;
  int32_t recordCount = 0;  // refreshed from the header by BeginUpdate
  int32_t separator = 0;
  uint32_t flags = 0;
  // What the descriptor allows, as channel flags (kChannelWriteOnly,
  // kChannelReadOnly): every handle that shares the file inherits it.
  uint32_t accessFlags = 0;
  int32_t handleCount = 0;
  // Header bytes 0..255 (byte i is file byte i). Bytes 8..255 are loaded at
  // open and by LockHeader and written back by UnlockHeader.
  std::array<uint8_t, 256> header{};
  FileOwnership ownership;

  // ---- keyed files only --------------------------------------------------
  uint8_t lastKey = 0;        // highest key number defined
  uint16_t blockSize = 0;     // B
  PasswordState* password = nullptr;  // &passwordState for keyed files
  std::shared_ptr<DirectoryState> directory;  // key names, dictionary lists and note
  int32_t directoryHead = 0;  // DirectoryHead as found by the last directory load
  FileControl* nextKeyedFile = nullptr;  // link of the keyed-file list
  // How many other FileControls on the keyed-file list have this one's
  // device and inode, kept by AddKeyedFile and RemoveKeyedFile under
  // OpenListMutex. Opens share one FileControl per file, so this is 0 in
  // use, and the start of an operation then needs neither the list nor the
  // library-wide mutex that guards it.
  std::atomic<int32_t> listedTwins{0};
  uint32_t segmentSize = 0;
  uint32_t candidateBlock = 0;
  uint32_t seenUpdateCount = 0;  // UpdateCount as last seen by this process
  uint32_t continuation = 0;
  uint32_t autoIncrement = 0;    // working copy; EndUpdate stores it in the header
  int32_t generation = 0;
  int32_t mapEntries = 0;        // B - 6 for map-based files (32 bits: B reaches 63 KB)
  int32_t fillThreshold = 0;
  std::shared_ptr<const FileEngineState> keyTables;  // the keyed engine's key definitions, built at open
  std::vector<std::unique_ptr<BlockBuffer>> pool;  // scanned in this order
  const BlockImageForm* blockForm = nullptr;       // null: images as on disk
  uint32_t stamp = 0;            // CreationStamp, or the substitute made at open
  uint8_t fileFlags = 0;         // FileFlags, bit 6 cleared when UpdateCheck failed
  uint8_t extraFlags = 0;
  // Descriptor of each segment file; entry 0 is `descriptor`; 0 or less:
  // not open yet.
  std::array<int32_t, kSegmentSlots> segmentDescriptors{};
  PasswordState passwordState;
  // The record image last loaded (keyed engine).
  uint32_t loadedAddress = 0xFFFFFFFF;
  int32_t loadedLength = 0;
  const uint8_t* loadedData = nullptr;
  const uint8_t* loadedImage = nullptr;
  // A block / a header field was changed in the running update.
  bool blocksDirty = false;
  bool headerDirty = false;
  // The running call changed the file: counted an update or wrote to it.
  bool changedInCall = false;
  // The file's rollback journal; null when it has none.
  std::shared_ptr<RollbackJournal> journal;
  // The read-only map of the main file (keyed files; store/file_map.h).
  FileMap map;
  // The state the keyed engine keeps per file: the descent path of the last
  // key search and the buffer of the record image last loaded. (A remote
  // file's server channel is its handle's backend's.)
  std::shared_ptr<FileEngineState> engineState;
  int32_t storedRecordSize = 0;
  int32_t recordImageSize = 0;
  int32_t keyAreaSize = 0;
};

}  // namespace velk::store
