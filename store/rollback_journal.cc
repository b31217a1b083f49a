#include "store/rollback_journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/coding.h"
#include "base/error.h"
#include "platform/platform.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/library_settings.h"
#include "store/segment_files.h"

namespace velk::store {
namespace {

namespace kh = keyed_header;

constexpr size_t kPageSize = 4096;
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
constexpr uint32_t kKindLength = 2;
// No single overwrite is larger than a block (63 KB) or the header.
constexpr uint32_t kLargestEntry = 1u << 20;

uint32_t Fnv1a(const uint8_t* bytes, size_t length, uint32_t hash = 2166136261u) {
  for (size_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 16777619u;
  return hash;
}

void PutU64(uint8_t* at, uint64_t v) {
  PutU32(at, static_cast<uint32_t>(v >> 32));
  PutU32(at + 4, static_cast<uint32_t>(v));
}
uint64_t GetU64(const uint8_t* at) { return uint64_t{GetU32(at)} << 32 | GetU32(at + 4); }

bool Durable() { return LibrarySwitchOn(kOptionDurable); }

void SyncOrRaise(int fd) {
  const int r = platform::Sync(fd);
  if (r < 0) RaiseErrno(-r);
}

std::vector<uint8_t> MakeEntry(uint32_t sequence, uint32_t kind, int segment, uint64_t offset,
                               const uint8_t* bytes, uint32_t length) {
  std::vector<uint8_t> e(kEntryHead + length);
  PutU32(e.data(), kEntryMagic);
  PutU32(e.data() + 4, sequence);
  PutU32(e.data() + 8, kind);
  PutU32(e.data() + 12, static_cast<uint32_t>(segment));
  PutU64(e.data() + 16, offset);
  PutU32(e.data() + 24, length);
  if (length != 0) std::memcpy(e.data() + kEntryHead, bytes, length);
  PutU32(e.data() + 28, Fnv1a(e.data() + kEntryHead, length, Fnv1a(e.data(), 28)));
  return e;
}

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
  uint32_t kind;
  int segment;
  uint64_t offset;
  std::vector<uint8_t> bytes;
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
    // Extending to the same length twice (two first opens at once) is
    // harmless: the page reads as zeros, an empty journal.
    if (!writable || platform::Truncate(fd, kPageSize) < 0) return nullptr;
  }
  void* page = nullptr;
  if (platform::Map(fd, 0, kPageSize, writable, &page) < 0) return nullptr;
  j->page_ = static_cast<uint8_t*>(page);
  return j;
}

RollbackJournal::~RollbackJournal() {
  if (page_ != nullptr) platform::Unmap(page_, kPageSize);
  if (fd_ >= 0) platform::CloseFile(fd_);
}

bool RollbackJournal::Live() const {
  return page_ != nullptr && GetU32(page_ + kStateOffset) == kStateLive;
}

void RollbackJournal::Begin(const FileControl& file) {
  sequence_ = GetU32(page_ + kSequenceOffset) + 1;
  std::memcpy(page_, kJournalMagic, 8);
  PutU32(page_ + kSequenceOffset, sequence_);
  PutU32(page_ + kStampOffset, GetU32(file.header.data() + kh::kCreationStamp));
  PutU64(page_ + kDeviceOffset, file.device);
  PutU64(page_ + kInodeOffset, file.inode);
  // Stored last: the page names this change before it says live.
  PutU32(page_ + kStateOffset, kStateLive);
  appendAt_ = kPageSize;
  segments_.clear();
  inChange_ = true;
}

void RollbackJournal::Append(const std::vector<uint8_t>& entry, FileControl&) {
  // A journal that cannot be written fails the overwrite it would protect,
  // as a failed write of the file itself does.
  const int64_t count = platform::WriteAt(fd_, entry.data(), entry.size(), appendAt_);
  if (count != static_cast<int64_t>(entry.size())) RaiseError(kErrDataWrite);
  appendAt_ += entry.size();
  // The entry must be on disk before the bytes it saves are overwritten.
  if (Durable()) SyncOrRaise(fd_);
}

void RollbackJournal::Record(FileControl& file, int segment, int fd, uint64_t offset, uint64_t length) {
  if (!writable_ || page_ == nullptr || length == 0) return;
  if (!inChange_) Begin(file);
  auto found = segments_.find(segment);
  if (found == segments_.end()) {
    const int64_t size = platform::FileLength(fd);
    if (size < 0) RaiseErrno(static_cast<int>(-size));
    found = segments_.emplace(segment, SegmentState{static_cast<uint64_t>(size), {}}).first;
    Append(MakeEntry(sequence_, kKindLength, segment, static_cast<uint64_t>(size), nullptr, 0), file);
  }
  SegmentState& s = found->second;
  const uint64_t end = std::min(offset + length, s.oldLength);
  // The parts of [offset, end) not saved yet, saved in order.
  uint64_t at = offset;
  while (at < end) {
    auto next = s.saved.upper_bound(at);
    if (next != s.saved.begin()) {
      auto before = std::prev(next);
      if (before->second > at) {
        at = before->second;
        continue;
      }
    }
    const uint64_t gapEnd = next == s.saved.end() ? end : std::min(end, next->first);
    std::vector<uint8_t> original(gapEnd - at);
    const int64_t count = platform::ReadAt(fd, original.data(), original.size(), at);
    if (count < 0) RaiseErrno(static_cast<int>(-count));
    // The file may be shorter than it was measured; beyond its end the
    // length entry restores it.
    original.resize(static_cast<size_t>(count));
    if (!original.empty()) {
      Append(MakeEntry(sequence_, kKindBytes, segment, at, original.data(),
                       static_cast<uint32_t>(original.size())),
             file);
    }
    s.saved[at] = gapEnd;
    at = gapEnd;
  }
  // Merge neighbouring regions so that the map stays small.
  for (auto it = s.saved.begin(); it != s.saved.end();) {
    auto next = std::next(it);
    if (next != s.saved.end() && next->first <= it->second) {
      it->second = std::max(it->second, next->second);
      s.saved.erase(next);
    } else {
      it = next;
    }
  }
}

void RollbackJournal::Commit(FileControl& file) {
  if (!inChange_) return;
  if (Durable()) {
    for (const auto& [segment, state] : segments_) {
      SegmentWriter writer(file, segment);
      if (writer.fd() >= 0) SyncOrRaise(writer.fd());
    }
  }
  PutU32(page_ + kStateOffset, kStateEmpty);
  inChange_ = false;
  segments_.clear();
  if (Durable()) SyncOrRaise(fd_);
}

void RollbackJournal::Forget() {
  if (page_ != nullptr && writable_ && Live()) PutU32(page_ + kStateOffset, kStateEmpty);
  inChange_ = false;
  segments_.clear();
}

void RollbackJournal::RollBack(FileControl& file) {
  inChange_ = false;
  segments_.clear();
  if (!Live()) return;
  if (!writable_) RaiseError(kErrIo);
  if (std::memcmp(page_, kJournalMagic, 8) != 0 ||
      GetU32(page_ + kStampOffset) != GetU32(file.header.data() + kh::kCreationStamp) ||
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
    const uint32_t kind = GetU32(head + 8);
    const uint32_t segment = GetU32(head + 12);
    if (GetU32(head) != kEntryMagic || GetU32(head + 4) != sequence || length > kLargestEntry ||
        (kind != kKindBytes && kind != kKindLength) || segment >= static_cast<uint32_t>(kSegmentSlots)) {
      break;
    }
    SavedEntry e{kind, static_cast<int>(segment), GetU64(head + 16), std::vector<uint8_t>(length)};
    if (length != 0 &&
        platform::ReadAt(fd_, e.bytes.data(), length, at + kEntryHead) != static_cast<int64_t>(length)) {
      break;
    }
    if (Fnv1a(e.bytes.data(), length, Fnv1a(head, 28)) != GetU32(head + 28)) break;
    entries.push_back(std::move(e));
    at += kEntryHead + length;
  }

  std::map<int, uint64_t> lengths;
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
    if (e->kind == kKindLength) {
      lengths[e->segment] = e->offset;
      continue;
    }
    SegmentWriter writer(file, e->segment);
    if (writer.fd() < 0) continue;  // a segment that is gone holds nothing to restore
    const int64_t count = platform::WriteAt(writer.fd(), e->bytes.data(), e->bytes.size(), e->offset);
    if (count < 0) RaiseErrno(static_cast<int>(-count));
    if (static_cast<size_t>(count) != e->bytes.size()) RaiseError(kErrIo);
  }
  for (const auto& [segment, length] : lengths) {
    SegmentWriter writer(file, segment);
    if (writer.fd() < 0) continue;
    const int64_t now = platform::FileLength(writer.fd());
    if (now < 0) RaiseErrno(static_cast<int>(-now));
    if (static_cast<uint64_t>(now) > length) {
      const int cut = platform::Truncate(writer.fd(), length);
      if (cut < 0) RaiseErrno(-cut);
    }
    if (Durable()) SyncOrRaise(writer.fd());
  }
  if (Durable() && lengths.empty()) {
    SegmentWriter writer(file, 0);
    if (writer.fd() >= 0) SyncOrRaise(writer.fd());
  }
  PutU32(page_ + kStateOffset, kStateEmpty);
  if (Durable()) SyncOrRaise(fd_);
}

void PrepareOverwrite(FileControl& file, int segment, int fd, uint64_t offset, uint64_t length) {
  if (file.fileType != kKindKeyed || file.journal == nullptr) return;
  file.journal->Record(file, segment, fd, offset, length);
}

int SegmentOfDescriptor(const FileControl& file, int fd) {
  if (fd == file.descriptor) return 0;
  for (int s = 1; s < kSegmentSlots; ++s) {
    if (file.segmentDescriptors[s] == fd) return s;
  }
  return 0;
}

}  // namespace velk::store
