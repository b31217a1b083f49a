#include "store/indexed_file.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/error.h"
#include "platform/platform.h"
#include "base/coding.h"
#include "store/create_file.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/library_settings.h"
#include "store/locked_io.h"
#include "store/os_locks.h"
#include "store/rollback_journal.h"

namespace velk::store {
namespace {

namespace ih = indexed_header;

// File offset of record `number`, checked so that the whole record lies
// below 4 GiB: record offsets, positions and lock offsets are 32-bit. A
// number without such an offset is past the end of the file.
OrMiss<uint32_t> RecordOffset(const FileControl& file, int64_t number) {
  if (file.recordLength <= 0 || number < 0) return kMissEndOfFile;
  const uint64_t offset = ih::kFirstRecord + static_cast<uint64_t>(number) * static_cast<uint64_t>(file.recordLength);
  if (offset + static_cast<uint64_t>(file.recordLength) > 0xFFFFFFFFu) return kMissEndOfFile;
  return static_cast<uint32_t>(offset);
}

void SetCurrent(const FileControl& file, Channel& channel, int32_t number) {
  channel.currentIndex = number;
  const uint64_t offset = ih::kFirstRecord + static_cast<uint64_t>(std::max(number, 0)) *
                                                 static_cast<uint64_t>(std::max(file.recordLength, 0));
  channel.byteOffset = static_cast<int32_t>(static_cast<uint32_t>(offset));
}

// Holds the indexed header region (waiting) for its lifetime; library option
// 6 makes the lock calls no-ops.
class HeaderRegion {
 public:
  explicit HeaderRegion(const FileControl& file) : descriptor_(file.descriptor) {
    LockRange(descriptor_, kIndexedHeaderLockOffset, kIndexedHeaderLockLength, true);
  }
  ~HeaderRegion() {
    try {
      UnlockRange(descriptor_, kIndexedHeaderLockOffset, kIndexedHeaderLockLength);
    } catch (...) {
      // The region goes with the descriptor at the latest; the error that
      // is passing, if any, is the one to report.
    }
  }
  HeaderRegion(const HeaderRegion&) = delete;
  HeaderRegion& operator=(const HeaderRegion&) = delete;

 private:
  int descriptor_;
};

// Reads the header into the file's copy and takes RecordCount from it.
void ReadHeader(FileControl& file) {
  if (platform::ReadAt(file.descriptor, file.header.data(), kHeaderMainSize, 0) !=
      static_cast<int64_t>(kHeaderMainSize)) {
    RaiseError(kErrEndOfFile);
  }
  file.recordCount = std::max(GetS32(file.header.data() + ih::kRecordCount), 0);
}

// Puts back a change that a writer killed inside it left half done (its
// journal is live), under the header region, and reads the header again.
// Costs a load from the journal's map when there is nothing to do.
void RecoverIfLive(FileControl& file) {
  if (file.journal == nullptr || !file.journal->Live()) return;
  HeaderRegion region(file);
  if (!file.journal->Live()) return;  // another process has put it back
  file.journal->RollBack(file);
  ReadHeader(file);
}

// Raises RecordCount on disk past `number`, zero-filling the records between
// the count found there and `number`. Another process may have grown the file
// since this one last looked, so the count is read again (under the header
// region, which the caller holds).
void GrowTo(FileControl& file, int32_t number) {
  ReadHeader(file);
  if (number < file.recordCount) return;
  // The zero records overwrite only what lies past the count and before the
  // end of the file (left there by a write that never finished counting
  // it): saved in pieces a journal entry can hold. Usually there is none.
  const uint64_t from = ih::kFirstRecord + uint64_t(file.recordCount) * uint64_t(file.recordLength);
  const uint64_t to = ih::kFirstRecord + uint64_t(number) * uint64_t(file.recordLength);
  const int64_t length = platform::FileLength(file.descriptor);
  if (length < 0) RaiseErrno(static_cast<int>(-length));
  constexpr uint64_t kPiece = 1u << 16;
  for (uint64_t at = from; at < std::min<uint64_t>(to, uint64_t(length)); at += kPiece) {
    PrepareOverwrite(file, 0, file.descriptor, at, std::min(kPiece, to - at));
  }
  if (ZeroFillRecords(file.descriptor, static_cast<uint32_t>(file.recordLength), number, file.recordCount) != 0) {
    RaiseError(kErrDiscFull);
  }
  PrepareOverwrite(file, 0, file.descriptor, 0, kHeaderMainSize);
  file.recordCount = number + 1;
  PutU32(file.header.data() + ih::kRecordCount, static_cast<uint32_t>(file.recordCount));
  if (platform::WriteAt(file.descriptor, file.header.data(), kHeaderMainSize, 0) !=
      static_cast<int64_t>(kHeaderMainSize)) {
    RaiseError(kErrEndOfFile);
  }
}

// One write of an indexed file as a change of its journal: under the header
// region, so that writers of several processes take turns at the journal;
// committed when it is done, rolled back when it fails. Without a journal
// only a write that grows the file takes the region.
class IndexedChange {
 public:
  IndexedChange(FileControl& file, bool grows) : file_(file) {
    if (file.journal == nullptr && !grows) return;
    region_.emplace(file);
    if (file.journal == nullptr) return;
    // A change left live by a writer that died is put back before this one.
    if (file.journal->Live()) {
      file.journal->RollBack(file);
      ReadHeader(file);
    }
    file.journal->BeginChange(file);
  }
  ~IndexedChange() {
    if (file_.journal == nullptr || !region_) return;
    try {
      if (committed_) return;
      file_.journal->RollBack(file_);
      ReadHeader(file_);
    } catch (...) {
      // The journal stays live and the next writer puts the file back; the
      // error passing now is the one to report.
    }
  }
  void Commit() {
    if (file_.journal != nullptr && region_) file_.journal->Commit(file_);
    committed_ = true;
  }
  IndexedChange(const IndexedChange&) = delete;
  IndexedChange& operator=(const IndexedChange&) = delete;

 private:
  FileControl& file_;
  std::optional<HeaderRegion> region_;
  bool committed_ = false;
};

}  // namespace

void RecoverIndexedFile(FileControl& file) { RecoverIfLive(file); }

OrMiss<int32_t> ReadIndexed(FileControl& file, Channel& channel, const CallOptions& options) {
  const int32_t number = channel.currentIndex;
  const OrMiss<uint32_t> place = RecordOffset(file, number);
  if (place.missed()) return place.miss();
  const uint32_t offset = *place;
  const int32_t length = file.recordLength;
  if (channel.recordImage.size() < static_cast<size_t>(length)) channel.recordImage.resize(static_cast<size_t>(length));
  RecoverIfLive(file);
  const int64_t count = ReadLocked(file, channel, options, offset, channel.recordImage.data(), length);
  if (count != length) return kMissEndOfFile;
  if (number >= file.recordCount) file.recordCount = number + 1;
  const bool lockedHere = channel.lockLength != 0 && channel.lockAddress == offset;
  SetCurrent(file, channel, lockedHere || number == INT32_MAX ? number : number + 1);
  return length;
}

void WriteIndexed(FileControl& file, Channel& channel) {
  const int32_t number = channel.currentIndex;
  if (file.recordLimit != 0 && number >= file.recordLimit && !LibrarySwitchOn(kOptionGrowPastMaximum)) {
    RaiseError(kErrEndOfFile);
  }
  const uint32_t offset = RecordOffset(file, number).ValueOrRaise();
  const int32_t length = file.recordLength;
  if (channel.recordImage.size() < static_cast<size_t>(length)) channel.recordImage.resize(static_cast<size_t>(length));
  const int32_t held = std::clamp(channel.imageLength, 0, length);
  std::fill(channel.recordImage.begin() + held, channel.recordImage.begin() + length, uint8_t{0});
  IndexedChange change(file, number >= file.recordCount);
  if (number >= file.recordCount) GrowTo(file, number);
  channel.imageLength = 0;
  const int64_t count = WriteLocked(file, channel, offset, channel.recordImage.data(), length);
  if (count != length) RaiseError(kErrDiscFull);
  change.Commit();
  SetCurrent(file, channel, number == INT32_MAX ? number : number + 1);
}

OrMiss<void> SeekIndexed(FileControl& file, Channel& channel, int64_t number, bool oneBased) {
  const int64_t index = oneBased ? number - 1 : number;
  if (index < 0 || index > INT32_MAX) return kMissEndOfFile;
  if (file.recordLimit != 0 && index >= file.recordLimit) return kMissEndOfFile;
  SetCurrent(file, channel, static_cast<int32_t>(index));
  return {};
}

OrMiss<int32_t> CheckIndexedPosition(const FileControl& file, const Channel& channel) {
  const int32_t current = channel.currentIndex;
  const int32_t bound = file.recordLimit != 0 ? file.recordLimit : file.recordCount;
  if (current < 0 || current >= bound) return kMissEndOfFile;
  return current;
}

}  // namespace velk::store
