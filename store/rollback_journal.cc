#include "store/rollback_journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/coding.h"
#include "base/error.h"
#include "platform/platform.h"
#include "store/block_buffer.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/library_settings.h"
#include "store/segment_files.h"

namespace velk::store {
namespace {

namespace kh = keyed_header;

constexpr size_t kPageSize = 4096;
// The journal is mapped this far: entries are stored into the map, with no
// system call; a change whose entries go beyond it writes the rest.
constexpr size_t kMappedLength = kPageSize + (256u << 10);
constexpr char kJournalMagic[] = "velkjrn1";
constexpr size_t kStateOffset = 8;
constexpr size_t kSequenceOffset = 12;
constexpr size_t kStampOffset = 16;
constexpr size_t kDeviceOffset = 20;
constexpr size_t kInodeOffset = 28;
constexpr uint32_t kStateEmpty = 0;
constexpr uint32_t kStateLive = 0x4C495645;  // "LIVE"
static_assert(kInodeOffset + 8 <= kPageSize);

constexpr uint32_t kEntryMagic = 0x4A454E54;  // "JENT"
constexpr size_t kEntryHead = 32;
constexpr uint32_t kKindBytes = 1;
constexpr uint32_t kKindLength = 2;  // the file's length; no bytes follow
// No single overwrite is larger than a block (63 KB) or the header.
constexpr uint32_t kLargestEntry = 1u << 20;

// FNV-1a over 8-byte words (then the last bytes one by one), folded to 32
// bits: a change in any byte changes it, at a word a step.
uint32_t Fnv1a(const uint8_t* bytes, size_t length, uint32_t seed = 2166136261u) {
  uint64_t hash = 14695981039346656037ull ^ seed;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    hash = (hash ^ word) * 1099511628211ull;
    hash ^= hash >> 29;
  }
  for (; i < length; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  return static_cast<uint32_t>(hash ^ (hash >> 32));
}

void PutU64(uint8_t* at, uint64_t v) {
  PutU32(at, static_cast<uint32_t>(v >> 32));
  PutU32(at + 4, static_cast<uint32_t>(v));
}
uint64_t GetU64(const uint8_t* at) { return uint64_t{GetU32(at)} << 32 | GetU32(at + 4); }

bool Durable() { return LibrarySwitchOn(kOptionDurable); }

// The stamp that ties a journal to its file: a keyed file's CreationStamp;
// an indexed header has none, and its device and inode do that alone.
uint32_t StampOf(const FileControl& file) {
  return file.fileType == kKindKeyed ? GetU32(file.header.data() + kh::kCreationStamp) : 0;
}

void SyncOrRaise(int fd) {
  const int r = platform::Sync(fd);
  if (r < 0) RaiseErrno(-r);
}

// Bytes that differ less than this far apart are saved as one region.
constexpr size_t kJoinGap = 32;

// A descriptor through which segment `segment` of `file` can be written:
// the file's own when it allows writing, else one opened for the purpose
// (closed by the holder).
class SegmentWriter {
 public:
  SegmentWriter(const FileControl& file, int segment) {
    const bool readOnly = (file.accessFlags & kChannelReadOnly) != 0;
    if (segment == 0 && !readOnly) {
      fd_ = file.descriptor;
      return;
    }
    if (segment > 0 && segment < kSegmentSlots && file.segmentDescriptors[segment] > 0 && !readOnly) {
      fd_ = file.segmentDescriptors[segment];
      return;
    }
    const std::string name = segment == 0 ? file.path : SegmentFileName(file.path, segment);
    fd_ = platform::OpenFile(name.c_str(), platform::Access::kReadWrite, platform::Share::kFull);
    owned_ = fd_ >= 0;
  }
  ~SegmentWriter() {
    if (owned_) platform::CloseFile(fd_);
  }
  SegmentWriter(const SegmentWriter&) = delete;
  SegmentWriter& operator=(const SegmentWriter&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool owned_ = false;
};

struct SavedEntry {
  int segment;
  uint64_t offset;  // of the bytes; for a length entry, the length
  std::vector<uint8_t> bytes;
  uint32_t kind;
};

}  // namespace

std::shared_ptr<RollbackJournal> RollbackJournal::Open(const FileControl& file) {
  const std::string name = file.path + ".vkj";
  bool writable = true;
  int fd = platform::CreateFile(name.c_str(), NewFileMode(), platform::Share::kFull);
  if (fd == -EEXIST) fd = platform::OpenFile(name.c_str(), platform::Access::kReadWrite, platform::Share::kFull);
  if (fd < 0) {
    writable = false;
    fd = platform::OpenFile(name.c_str(), platform::Access::kReadOnly, platform::Share::kFull);
    if (fd < 0) return nullptr;
  }
  std::shared_ptr<RollbackJournal> j(new RollbackJournal);
  j->path_ = name;
  j->fd_ = fd;
  j->writable_ = writable;
  const int64_t length = platform::FileLength(fd);
  if (length < 0) return nullptr;
  if (static_cast<uint64_t>(length) < kPageSize) {
    // Written, not only extended, so that page 0 has its disk space: a store
    // into a map of a hole fails with a signal when the disk is full. Two
    // first opens at once both write zeros into an empty journal.
    if (!writable) return nullptr;
    const std::vector<uint8_t> zeros(kPageSize, 0);
    if (platform::WriteAt(fd, zeros.data(), zeros.size(), 0) != static_cast<int64_t>(kPageSize)) return nullptr;
  }
  // The entries go through the map only where their space is reserved;
  // without it (a full disk, a file system that cannot reserve) they are
  // written.
  const size_t mapped =
      writable && platform::Allocate(fd, kPageSize, kMappedLength - kPageSize) == 0 ? kMappedLength : kPageSize;
  void* page = nullptr;
  if (platform::Map(fd, 0, mapped, writable, &page) < 0) return nullptr;
  j->mapped_ = mapped;
  j->page_ = static_cast<uint8_t*>(page);
  j->NoteHeader(file.header.data());
  return j;
}

RollbackJournal::~RollbackJournal() {
  if (page_ != nullptr) platform::Unmap(page_, mapped_);
  if (fd_ >= 0) platform::CloseFile(fd_);
}

bool RollbackJournal::Live() const {
  return page_ != nullptr && GetU32(page_ + kStateOffset) == kStateLive;
}

void RollbackJournal::NoteHeader(const uint8_t* header256) { std::memcpy(diskHeader_, header256, 256); }

void RollbackJournal::Begin(const FileControl& file) {
  sequence_ = GetU32(page_ + kSequenceOffset) + 1;
  std::memcpy(page_, kJournalMagic, 8);
  PutU32(page_ + kSequenceOffset, sequence_);
  PutU32(page_ + kStampOffset, StampOf(file));
  PutU64(page_ + kDeviceOffset, file.device);
  PutU64(page_ + kInodeOffset, file.inode);
  // Stored last: the page names this change before it says live.
  PutU32(page_ + kStateOffset, kStateLive);
  appendAt_ = kPageSize;
  saved_.clear();
  pending_.clear();
  inChange_ = true;
  if (file.fileType == kKindKeyed) {
    // Without segments, bytes at or beyond the clean point's EndOfFile were
    // not part of the file then.
    boundary_ = diskHeader_[kh::kSegmentCount] == 0 ? GetU32(diskHeader_ + kh::kEndOfFile) : UINT64_MAX;
    return;
  }
  // An indexed file's length is part of its contents (records past the
  // count are read): the length comes first, and a roll-back cuts the file
  // back to it. Bytes beyond it read as nothing and are not saved.
  boundary_ = UINT64_MAX;
  const int64_t length = platform::FileLength(file.descriptor);
  if (length < 0) {
    inChange_ = false;
    PutU32(page_ + kStateOffset, kStateEmpty);
    RaiseErrno(static_cast<int>(-length));
  }
  Append(0, static_cast<uint64_t>(length), nullptr, 0, kKindLength);
}

void RollbackJournal::Append(int segment, uint64_t offset, const uint8_t* bytes, size_t length,
                             uint32_t kind) {
  const size_t at = pending_.size();
  pending_.resize(at + kEntryHead + length);
  uint8_t* e = pending_.data() + at;
  PutU32(e, kEntryMagic);
  PutU32(e + 4, sequence_);
  PutU32(e + 8, kind);
  PutU32(e + 12, static_cast<uint32_t>(segment));
  PutU64(e + 16, offset);
  PutU32(e + 24, static_cast<uint32_t>(length));
  if (length != 0) std::memcpy(e + kEntryHead, bytes, length);
  PutU32(e + 28, Fnv1a(e + kEntryHead, length, Fnv1a(e, 28)));
}

void RollbackJournal::Flush() {
  if (pending_.empty()) return;
  size_t stored = 0;
  if (appendAt_ < mapped_) {
    stored = std::min(pending_.size(), static_cast<size_t>(mapped_ - appendAt_));
    std::memcpy(page_ + appendAt_, pending_.data(), stored);
  }
  if (stored < pending_.size()) {
    // A journal that cannot be written fails the overwrite it would
    // protect, as a failed write of the file itself does.
    const size_t rest = pending_.size() - stored;
    const int64_t count = platform::WriteAt(fd_, pending_.data() + stored, rest, appendAt_ + stored);
    if (count != static_cast<int64_t>(rest)) {
      pending_.clear();
      RaiseError(kErrDataWrite);
    }
  }
  appendAt_ += pending_.size();
  pending_.clear();
  // The entries must be on disk before the bytes they save are overwritten.
  if (Durable()) SyncOrRaise(fd_);
}

void RollbackJournal::Release(FileControl&) {
  held_ = false;
  Flush();
}

// Saves [from, to) of segment `segment` where not saved yet: from
// `original` (which holds the bytes from `originalOffset` on) or, without
// it, read from the file.
void RollbackJournal::SaveRange(FileControl&, int segment, int fd, uint64_t from, uint64_t to,
                                const uint8_t* original, uint64_t originalOffset) {
  std::map<uint64_t, uint64_t>& saved = saved_[segment];
  uint64_t at = from;
  while (at < to) {
    auto next = saved.upper_bound(at);
    if (next != saved.begin()) {
      auto before = std::prev(next);
      if (before->second > at) {
        at = before->second;
        continue;
      }
    }
    const uint64_t gapEnd = next == saved.end() ? to : std::min(to, next->first);
    if (original != nullptr) {
      Append(segment, at, original + (at - originalOffset), gapEnd - at);
    } else {
      std::vector<uint8_t> bytes(gapEnd - at);
      const int64_t count = platform::ReadAt(fd, bytes.data(), bytes.size(), at);
      if (count < 0) RaiseErrno(static_cast<int>(-count));
      // Beyond the end of the file there is nothing to save.
      if (count > 0) Append(segment, at, bytes.data(), static_cast<size_t>(count));
    }
    // Joined with a neighbour it touches, so that the map stays small.
    auto placed = saved.emplace(at, gapEnd).first;
    if (placed != saved.begin()) {
      auto before = std::prev(placed);
      if (before->second == placed->first) {
        before->second = placed->second;
        saved.erase(placed);
        placed = before;
      }
    }
    auto after = std::next(placed);
    if (after != saved.end() && after->first == placed->second) {
      placed->second = after->second;
      saved.erase(after);
    }
    at = gapEnd;
  }
}

void RollbackJournal::Record(FileControl& file, int segment, int fd, uint64_t offset, uint64_t length,
                             const uint8_t* now, const uint8_t* original) {
  if (!writable_ || page_ == nullptr || length == 0) return;
  if (!inChange_) Begin(file);
  const uint64_t end = segment == 0 ? std::min(offset + length, boundary_) : offset + length;
  if (end <= offset) return;
  if (now == nullptr || original == nullptr) {
    SaveRange(file, segment, fd, offset, end, nullptr, 0);
  } else {
    // Only the runs of bytes that change; equal stretches are passed over a
    // word at a time.
    const size_t n = static_cast<size_t>(end - offset);
    size_t i = 0;
    while (i < n) {
      while (i + 8 <= n) {
        uint64_t a, b;
        std::memcpy(&a, now + i, 8);
        std::memcpy(&b, original + i, 8);
        if (a != b) break;
        i += 8;
      }
      while (i < n && now[i] == original[i]) ++i;
      if (i == n) break;
      size_t j = i + 1, same = 0;
      while (j < n && same < kJoinGap) {
        same = now[j] == original[j] ? same + 1 : 0;
        ++j;
      }
      const size_t runEnd = j - same;
      SaveRange(file, segment, fd, offset + i, offset + runEnd, original, offset);
      i = j;
    }
  }
  if (!held_) Flush();
}

void RollbackJournal::BeginChange(FileControl& file) {
  if (!writable_ || page_ == nullptr || inChange_) return;
  Begin(file);
  if (!held_) Flush();
}

void RollbackJournal::RecordHeader(FileControl& file) {
  Record(file, 0, file.descriptor, 8, 248, file.header.data() + 8, diskHeader_ + 8);
}

void RollbackJournal::Commit(FileControl& file) {
  if (!inChange_) return;
  if (Durable()) {
    for (const auto& [segment, ranges] : saved_) {
      SegmentWriter writer(file, segment);
      if (writer.fd() >= 0) SyncOrRaise(writer.fd());
    }
    if (saved_.find(0) == saved_.end()) SyncOrRaise(file.descriptor);
  }
  PutU32(page_ + kStateOffset, kStateEmpty);
  inChange_ = false;
  held_ = false;
  saved_.clear();
  pending_.clear();
  if (Durable()) SyncOrRaise(fd_);
}

void RollbackJournal::Forget() {
  if (page_ != nullptr && writable_ && Live()) PutU32(page_ + kStateOffset, kStateEmpty);
  inChange_ = false;
  held_ = false;
  saved_.clear();
  pending_.clear();
}

void RollbackJournal::RollBack(FileControl& file) {
  inChange_ = false;
  held_ = false;
  saved_.clear();
  pending_.clear();
  if (!Live()) return;
  if (!writable_) RaiseError(kErrIo);
  if (std::memcmp(page_, kJournalMagic, 8) != 0 ||
      GetU32(page_ + kStampOffset) != StampOf(file) ||
      GetU64(page_ + kDeviceOffset) != file.device || GetU64(page_ + kInodeOffset) != file.inode) {
    PutU32(page_ + kStateOffset, kStateEmpty);  // another file's journal
    return;
  }
  const uint32_t sequence = GetU32(page_ + kSequenceOffset);
  const int64_t journalLength = platform::FileLength(fd_);
  if (journalLength < 0) RaiseErrno(static_cast<int>(-journalLength));

  std::vector<SavedEntry> entries;
  uint64_t at = kPageSize;
  uint8_t head[kEntryHead];
  // Each entry read moves on by at least its head: the loop is bounded by
  // the journal's length.
  while (at + kEntryHead <= static_cast<uint64_t>(journalLength)) {
    if (platform::ReadAt(fd_, head, kEntryHead, at) != static_cast<int64_t>(kEntryHead)) break;
    const uint32_t length = GetU32(head + 24);
    const uint32_t segment = GetU32(head + 12);
    const uint32_t kind = GetU32(head + 8);
    if (GetU32(head) != kEntryMagic || GetU32(head + 4) != sequence || length > kLargestEntry ||
        (kind != kKindBytes && kind != kKindLength) || (kind == kKindLength && length != 0) ||
        segment >= static_cast<uint32_t>(kSegmentSlots)) {
      break;
    }
    SavedEntry e{static_cast<int>(segment), GetU64(head + 16), std::vector<uint8_t>(length), kind};
    if (length != 0 &&
        platform::ReadAt(fd_, e.bytes.data(), length, at + kEntryHead) != static_cast<int64_t>(length)) {
      break;
    }
    if (Fnv1a(e.bytes.data(), length, Fnv1a(head, 28)) != GetU32(head + 28)) break;
    entries.push_back(std::move(e));
    at += kEntryHead + length;
  }

  std::map<int, bool> written;
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
    SegmentWriter writer(file, e->segment);
    if (writer.fd() < 0) continue;  // a segment that is gone holds nothing to restore
    if (e->kind == kKindLength) {
      // Restored last (it is the first entry): what grew beyond it goes.
      const int cut = platform::Truncate(writer.fd(), e->offset);
      if (cut < 0) RaiseErrno(-cut);
      written[e->segment] = true;
      continue;
    }
    const int64_t count = platform::WriteAt(writer.fd(), e->bytes.data(), e->bytes.size(), e->offset);
    if (count < 0) RaiseErrno(static_cast<int>(-count));
    if (static_cast<size_t>(count) != e->bytes.size()) RaiseError(kErrIo);
    written[e->segment] = true;
  }
  if (Durable()) {
    for (const auto& [segment, yes] : written) {
      SegmentWriter writer(file, segment);
      if (writer.fd() >= 0) SyncOrRaise(writer.fd());
    }
  }
  PutU32(page_ + kStateOffset, kStateEmpty);
  if (Durable()) SyncOrRaise(fd_);
}

void PrepareOverwrite(FileControl& file, int segment, int fd, uint64_t offset, uint64_t length) {
  if (file.fileType == kKindIndexed) {
    if (file.journal != nullptr) file.journal->Record(file, segment, fd, offset, length);
    return;
  }
  if (file.fileType != kKindKeyed) return;
  // Direct writes (record slots, appended blocks) are the running call's own.
  file.changedInCall = true;
  if (file.journal == nullptr) return;
  file.journal->Record(file, segment, fd, offset, length);
}

void JournalBlockWrite(FileControl& file, BlockBuffer& b, bool ahead) {
  if (file.fileType != kKindKeyed || file.journal == nullptr) return;
  // Saved already by the end of the call, right before this write.
  if (b.journaled) {
    b.journaled = false;
    return;
  }
  const bool known = b.onDisk.size() == b.data.size() && b.data.size() >= b.length;
  file.journal->Record(file, SegmentOfDescriptor(file, b.osFile), b.osFile, b.position, b.length,
                       known ? b.data.data() : nullptr, known ? b.onDisk.data() : nullptr);
  b.journaled = ahead;
}

int SegmentOfDescriptor(const FileControl& file, int fd) {
  if (fd == file.descriptor) return 0;
  for (int s = 1; s < kSegmentSlots; ++s) {
    if (file.segmentDescriptors[s] == fd) return s;
  }
  return 0;
}

}  // namespace velk::store
