#include "store/clear_file.h"

#include <algorithm>

#include "base/error.h"
#include "platform/platform.h"
#include "store/block_allocation.h"
#include "store/block_cache.h"
#include "base/coding.h"
#include "store/channel.h"
#include "store/create_file.h"
#include "store/directory.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/file_map.h"
#include "store/rollback_journal.h"
#include "store/segment_files.h"
#include "store/start_operation.h"
#include "store/library_settings.h"
#include "store/update_protocol.h"

namespace velk::store {

void CheckPurgeAllowed(const FileControl& file) {
  if ((file.flags & kFlagExclusiveUse) == 0) RaiseError(kErrMustLock);
}
namespace {

namespace kh = keyed_header;

constexpr uint32_t kFirstBlock = 512;

// Cuts the file back to `length` bytes (never below its header; nothing
// when it is shorter). One truncation keeps the header where it is:
// cutting to nothing and writing the header back would leave an empty file
// if the write failed or the process died in between.
void CutTo(FileControl& file, uint64_t length) {
  platform::FileStatus status;
  const int known = platform::StatDescriptor(file.descriptor, &status);
  if (known < 0) RaiseErrno(-known);
  length = std::max<uint64_t>(length, kHeaderSize);
  if (status.size <= length) return;
  NoteCutTo(file, length);
  const int cut = platform::Truncate(file.descriptor, length);
  if (cut < 0) RaiseErrno(-cut);
  CheckMappedSize(file);
}

}  // namespace

void ClearKeyedFile(FileControl& file, WakeSignal* turn) {
  StartOperation(file);
  UpdateGuard update(file);
  const std::vector<DirectoryEntry> directory = ReadDirectory(file);

  // Nothing cached is worth writing: every block is about to be gone.
  for (auto& b : file.pool) {
    if (b->owner != file.descriptor) continue;
    b->owner = kOwnerEmpty;
    b->dirty = false;
  }
  CloseSegments(file);

  uint8_t* h = file.header.data();
  h[kh::kFileFlags] |= kh::kUpdateCheckKept;
  kh::SetUpdateCount(h, 0);
  PutU32(h + kh::kRecordCount, 0);
  PutU32(h + kh::kSpaceChain, 0);
  PutU32(h + kh::kFreeChain, 0);
  PutU32(h + kh::kDirectoryHead, 0);
  PutU32(h + kh::kAutoIncrement, 0);
  h[kh::kSegmentCount] = 0;
  for (int k = 0; k < 16; ++k) PutU32(h + kh::kKeyRoots + 4 * k, 0);
  file.autoIncrement = 0;
  file.recordCount = 0;
  file.candidateBlock = 0;
  file.seenUpdateCount = 0;

  PutU32(h + kh::kEndOfFile, kFirstBlock);
  file.headerDirty = true;
  // Without segments the file's segment limit is the one an open computes.
  file.segmentSize = ComputeSegmentSize(file);

  if (file.fileFlags & kh::kMapBased) {
    BlockBuffer& map = ReadBlock(file, kFirstBlock, kWantFreshBlock);
    map.data[kBlockTypeOffset] = kBlockSpaceMap;
    map.dirty = true;
    file.blocksDirty = true;
    SetMapEntry(file, kFirstBlock, kBlockSpaceMap);
  }

  for (const DirectoryEntry& e : directory) {
    PutDirectoryRecord(file, e.position, e.entry.data(), e.entry.size());
  }
  file.directoryHead = static_cast<int32_t>(GetU32(h + kh::kDirectoryHead));
  update.End();
  // The blocks reach the disk before the header lock goes, so that no other
  // process can see the new header with the old blocks.
  FlushAllBlocks(&file, kOwnerEmpty, turn);
  if (LibrarySwitchOn(kOptionCutOnClear)) {
    // Only now, with the cleared file on disk and its change committed: what
    // lies past its EndOfFile is referenced by nothing, so a process killed
    // at any moment of the clear leaves the old file (rolled back) or the
    // cleared one, never a header that names blocks cut away. The file is
    // held exclusively, so no other process has grown it meanwhile. The
    // clear is done and committed: a cut that fails only leaves the space
    // in use, and the call still reports the clear it made.
    try {
      CutTo(file, GetU32(h + kh::kEndOfFile));
    } catch (const Error&) {
    }
  }
}

void ClearIndexedFile(FileControl& file, Channel* channel) {
  const int64_t count = platform::ReadAt(file.descriptor, file.header.data(), kHeaderMainSize, 0);
  if (count != static_cast<int64_t>(kHeaderMainSize)) RaiseError(kErrEndOfFile);
  // The clear makes the old records worthless: a change left live would
  // only put some of them back.
  if (file.journal != nullptr) file.journal->Forget();
  if (channel != nullptr) {
    channel->currentIndex = 0;
    channel->byteOffset = static_cast<int32_t>(indexed_header::kFirstRecord);
  }
  // The header first, then the cut, which keeps the header: a process
  // killed in between leaves a file that counts no records, never one
  // without a header or one that counts records it does not hold.
  file.recordCount = 0;
  PutU32(file.header.data() + indexed_header::kRecordCount, 0);
  const int64_t written = platform::WriteAt(file.descriptor, file.header.data(), kHeaderMainSize, 0);
  if (written < 0) RaiseErrno(static_cast<int>(-written));
  if (written != static_cast<int64_t>(kHeaderMainSize)) RaiseError(kErrIo);
  if (file.recordLimit == 0) {
    const int cut = platform::Truncate(file.descriptor, kHeaderMainSize);
    if (cut < 0) RaiseErrno(-cut);
  }
  if (file.recordLimit != 0 &&
      ZeroFillRecords(file.descriptor, static_cast<uint32_t>(file.recordLength), file.recordLimit, 0) != 0) {
    RaiseError(kErrDiscFull);
  }
}

}  // namespace velk::store
