/*
 * Builds the shared control of a local file from its header, prepares each handle's channel, and
 * takes both apart at close. A control belongs to the file and may serve several handles, while
 * the record buffers belong to one channel. Device and inode identify the file, so a second open
 * through another path can find the existing control. At close the channel's part is cleared each
 * time, but the control's resources go only with the last handle.
 */
#include "store/file_open.h"

#include "base/error.h"
#include "platform/platform.h"
#include "store/block_cache.h"
#include "base/coding.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/keyed_file_list.h"
#include "store/keyed_geometry.h"
#include "store/open_files.h"
#include "store/rollback_journal.h"
#include "store/segment_files.h"
#include "store/update_protocol.h"

namespace velk::store {
namespace {

namespace ih = indexed_header;

// Takes the identity from the open descriptor, not the path, which could meanwhile name another
// file.
void SetIdentity(FileControl& file, int descriptor) {
  platform::FileStatus status;
  int result = platform::StatDescriptor(descriptor, &status);
  if (result < 0) RaiseErrno(-result);
  file.device = status.device;
  file.inode = status.inode;
}

// Runs each step of a release, keeping the first error for the end.
class FirstError {
 public:
  template <typename Step>
  void Run(Step step) {
    try {
      step();
    } catch (const Error& error) {
      // Later errors are dropped, but the steps after a failed one still run. Only Error is
      // caught; other exceptions pass straight through.
      if (!failed_) first_ = error;
      failed_ = true;
    }
  }
  void RaiseIfAny() const {
    if (failed_) throw first_;
  }

 private:
  bool failed_ = false;
  Error first_{0};
};

}  // namespace

std::array<uint8_t, 256> ReadSecondHeaderPart(int descriptor, int attempts, unsigned pauseMilliseconds) {
  std::array<uint8_t, 256> part{};
  // A short read is retried like a failed one. With zero attempts the loop is skipped and the I/O
  // error is raised.
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Another process may be writing the header right now.
    if (platform::ReadAt(descriptor, part.data(), part.size(), kHeaderSecondPart) ==
        static_cast<int64_t>(part.size())) {
      return part;
    }
    // No pause follows the last attempt: 3 attempts at 100 ms sleep for 200 ms at most.
    if (attempt + 1 < attempts && pauseMilliseconds != 0) platform::SleepMilliseconds(pauseMilliseconds);
  }
  RaiseError(kErrIo);
}

std::unique_ptr<FileControl> CreateKeyedControl(int descriptor, const std::string& path,
                                                const uint8_t* header) {
  auto file = std::make_unique<FileControl>();
  file->descriptor = descriptor;
  file->path = path;
  SetIdentity(*file, descriptor);
  // The geometry comes before the pool and the map check, because the map check looks at the
  // control's file type and header to decide whether the file can be mapped.
  LoadKeyedGeometry(*file, header);
  CreatePool(*file);
  file->journal = RollbackJournal::Open(*file);
  CheckMappedSize(*file);
  return file;
}

std::unique_ptr<FileControl> CreateIndexedControl(int descriptor, const std::string& path,
                                                  const uint8_t* h) {
  // What creation can write: at most 64,000 bytes a record, counts that are
  // not negative. Anything else is a damaged header, which would place every
  // record at a wrong offset or read records of a wrong size.
  const int recordLength = GetU16(h + ih::kRecordLength);
  if (recordLength > ih::kMaxRecordLength || GetS32(h + ih::kMaxRecords) < 0 ||
      GetS32(h + ih::kRecordCount) < 0) {
    RaiseError(kErrFileType);
  }
  auto file = std::make_unique<FileControl>();
  file->descriptor = descriptor;
  file->path = path;
  SetIdentity(*file, descriptor);
  file->fileType = kKindIndexed;
  file->recordLength = GetU16(h + ih::kRecordLength);
  file->recordLimit = GetS32(h + ih::kMaxRecords);
  file->recordCount = GetS32(h + ih::kRecordCount);
  file->separator = SeparatorOf(h[ih::kFileFlags], h[ih::kSeparatorByte]);
  file->journal = RollbackJournal::Open(*file);
  return file;
}

// The three buffers share one size, taken from the control, so the geometry must be loaded first.
// The file then points to this channel, replacing any earlier one.
void SetUpKeyedChannel(FileControl& file, Channel& channel) {
  const size_t size = static_cast<size_t>(file.recordImageSize);
  channel.recordImage.assign(size, 0);
  channel.recordCopy.assign(size, 0);
  channel.workImage.assign(size, 0);
  channel.storedRecordSize = file.storedRecordSize;
  file.channel = &channel;
}

void SetUpIndexedChannel(FileControl& file, Channel& channel) {
  channel.storedRecordSize = file.recordLength;
  channel.recordImage.assign(static_cast<size_t>(file.recordLength), 0);
  channel.currentIndex = 0;
  // Record 0 starts right after the 512-byte header, which matches currentIndex 0.
  channel.byteOffset = static_cast<int32_t>(ih::kFirstRecord);
  file.channel = &channel;
}

FileControl* FindOpenFileByIdentity(uint64_t device, uint64_t inode) {
  for (FileControl* file = FirstOpenFile(); file != nullptr; file = file->nextOpenFile) {
    // Remote entries share the list but are not matched by device and inode.
    if (file->fileType == kKindRemote) continue;
    if (file->device == device && file->inode == inode) return file;
  }
  return nullptr;
}

void ReleaseKeyedFile(FileControl& file, Channel& closing) {
  FirstError errors;
  // The caller must already have taken this handle off the count; while others remain, the pool,
  // map and lock stay in use.
  if (file.handleCount == 0) {
    file.generation += 1;
    for (auto& b : file.pool) {
      if (b->owner < 0) continue;
      // Each block is its own step, so one failed write does not keep the rest from being written.
      // The block is marked empty either way, and the failure surfaces at the end.
      if (b->dirty) errors.Run([&] { WriteBackBlock(file, *b); });
      b->owner = kOwnerEmpty;
    }
    // Follows the write-backs, so that other processes cannot take the header lock while changed
    // blocks are still unwritten.
    errors.Run([&] { UnlockHeader(file); });
    // A lock that could not be released goes with the descriptor at close.
    file.flags &= ~(kFlagHeaderLocked | kFlagHeaderToWrite);
    // Blocks are freed before the map that they may point into.
    FreePool(file);
    ReleaseFileMap(file);
    CloseSegments(file);
    file.directory.reset();
    errors.Run([&] { RemoveKeyedFile(file); });
  }
  closing.recordImage.clear();
  closing.recordCopy.clear();
  closing.workImage.clear();
  closing.engineState.reset();
  // Another handle may have made itself the file's channel since; its pointer must survive this
  // close.
  if (file.channel == &closing) file.channel = nullptr;
  // Raised last, so the caller sees the first error only after the cleanup is finished.
  errors.RaiseIfAny();
}

}  // namespace velk::store
