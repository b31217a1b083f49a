#include "store/block_cache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/error.h"
#include "platform/platform.h"
#include "store/block_address.h"
#include "base/coding.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/file_map.h"
#include "store/keyed_file_list.h"
#include "store/rollback_journal.h"
#include "store/segment_files.h"
#include "store/library_settings.h"
#include "store/update_protocol.h"

namespace velk::store {
namespace {

namespace kh = keyed_header;

std::atomic<uint32_t> useClock{0};
std::atomic<BlockDiagnosticSink> diagnosticSink{nullptr};

bool IsPositioningError(int64_t result) {
  int e = static_cast<int>(-result);
  return e == EINVAL || e == EOVERFLOW || e == ESPIPE || e == ENXIO;
}

// A failed positioned read or write: an offset the file cannot take is a
// positioning failure (104); anything else is the C-runtime error.
[[noreturn]] void RaiseTransferError(int64_t result) {
  if (IsPositioningError(result)) RaiseError(kErrDiskIo);
  RaiseErrno(static_cast<int>(-result));
}

bool MapBased(const FileControl& file) { return file.fileFlags & kh::kMapBased; }

void FormAfterRead(FileControl& file, BlockBuffer& b) {
  b.onDisk = b.data;
  b.journaled = false;
  b.entryCount = 0;
  if (file.blockForm != nullptr) file.blockForm->AfterRead(file, b);
}

bool TypeAccepted(const FileControl& file, uint32_t address, int wanted, uint8_t type) {
  if (wanted == kWantAnyType || type == wanted) return true;
  if (wanted == kWantFreshBlock && type == kBlockKey) {
    return MapBased(file) || address == GetU32(file.header.data() + kh::kFreeChain);
  }
  return false;
}

// A block read in place: the image stays in the map, in its disk form.
void FormInPlace(FileControl& file, BlockBuffer& b, const uint8_t* mapped) {
  b.mapped = mapped;
  b.journaled = false;
  b.entryCount = 0;
  if (file.blockForm != nullptr) file.blockForm->AfterMap(file, b);
}

// An image read in place comes into `data` for a change; the map held the
// disk image, which is the original the journal needs.
void CopyIntoBuffer(FileControl& file, BlockBuffer& b) {
  std::memcpy(b.data.data(), b.mapped, b.data.size());
  b.mapped = nullptr;
  FormAfterRead(file, b);
}

uint32_t SelfAddressOf(const FileControl& file, const BlockBuffer& b) {
  if (b.mapped != nullptr && file.blockForm != nullptr) return file.blockForm->SelfAddress(b.mapped);
  return GetU32(b.bytes() + kBlockAddressOffset);
}

// The checks every loaded image passes: its self-address and its type.
void CheckImage(const FileControl& file, const BlockBuffer& b, uint32_t address, int wanted) {
  if (SelfAddressOf(file, b) != address) RaiseCorruption(kErrWrongKeyBlockAddress);
  if (!TypeAccepted(file, address, wanted, b.bytes()[kBlockTypeOffset])) RaiseCorruption(kErrBadKeyBlockHeader);
}

// The checks of a trusted hit. An image read in place passed CheckImage
// when it was loaded and cannot have changed since (nothing writes the
// block but this buffer, which copies it first), so only the wanted type
// is checked again; a buffer's own image may have been changed by a caller.
void CheckHit(const FileControl& file, const BlockBuffer& b, uint32_t address, int wanted) {
  if (b.mapped == nullptr) {
    CheckImage(file, b, address, wanted);
  } else if (!TypeAccepted(file, address, wanted, b.mapped[kBlockTypeOffset])) {
    RaiseCorruption(kErrBadKeyBlockHeader);
  }
}

void ReportShortRead(const FileControl& file, int64_t count, const BlockPlace& place, int fd,
                     uint32_t address, uint64_t position, int wanted) {
  BlockDiagnosticSink sink = diagnosticSink.load();
  if (sink == nullptr) return;
  char line[200];
  std::snprintf(line, sizeof line,
                "Short read of %d bytes from address %d (fh: %d seg: %d page: %d 64seek: %8.8x%8.8x) "
                "wanted type %d Max %u",
                static_cast<int>(count), static_cast<int>(place.inSegment), fd,
                static_cast<int>(place.segment), static_cast<int>(address),
                static_cast<unsigned>(position >> 32), static_cast<unsigned>(position), wanted,
                static_cast<unsigned>(file.segmentSize));
  sink(line);
}

// The descriptor of the file that holds segment `segment`, opening it first
// when needed.
int DescriptorOfSegment(FileControl& file, uint32_t segment) {
  if (file.header[kh::kSegmentCount] == 255 || segment == 0) return file.descriptor;
  if (segment >= static_cast<uint32_t>(kSegmentSlots)) RaiseError(kErrInvalidSegment);
  int fd = file.segmentDescriptors[segment];
  if (fd > 0) return fd;
  if (segment > file.header[kh::kSegmentCount]) {
    BeginUpdate(file);  // another process may have added segments
    if (segment > file.header[kh::kSegmentCount]) RaiseError(kErrInvalidSegment);
  }
  fd = OpenSegment(file, static_cast<int>(segment));
  if (fd < 0) RaiseError(kErrInvalidSegment);
  return fd;
}

// A failed write of another file's buffer is not the caller's failure: the
// buffer stays dirty, and its own file meets the failure at its next
// write-back.
void WriteOtherFilesBlock(FileControl& other, BlockBuffer& b) {
  try {
    WriteBackBlock(other, b);
  } catch (const Error&) {
  }
}

}  // namespace

void CreatePool(FileControl& file) {
  int size = file.blockSize;
  if (size < 1024 || size > (kh::kMaxBlockSizeCode + 1) * 1024 || size % 1024 != 0) {
    RaiseError(kErrFileType);
  }
  int count = std::clamp(LibraryOption(kOptionBlockBuffers), 0, 20) + (MapBased(file) ? 2 : 0);
  count = std::max(count, 3);
  file.pool.clear();
  for (int i = 0; i < count; ++i) {
    auto buffer = std::make_unique<BlockBuffer>();
    buffer->data.assign(static_cast<size_t>(size), 0);
    buffer->length = static_cast<uint16_t>(size);
    file.pool.push_back(std::move(buffer));
  }
}

void FreePool(FileControl& file) { file.pool.clear(); }

void SetBlockDiagnosticSink(BlockDiagnosticSink sink) { diagnosticSink.store(sink); }

uint32_t NextUseStamp() { return useClock.fetch_add(1, std::memory_order_relaxed) + 1; }

namespace {

// The replacement choice of the pool scan, buffer by buffer: an empty
// buffer first, else the oldest use stamp, ties going to the later buffer;
// a buffer of this file never displaces one that is not this file's.
BlockBuffer* Replacement(const FileControl& file, BlockBuffer* candidate, BlockBuffer& b) {
  if (candidate->owner == kOwnerEmpty) return candidate;
  if (b.owner == kOwnerEmpty) return &b;
  if (b.owner == file.descriptor && candidate->owner != file.descriptor) return candidate;
  return b.useStamp <= candidate->useStamp ? &b : candidate;
}

// A block read in place that no longer lies inside the header's end of file
// (a clear cut the file, and the update count did not tell): its bytes may
// be gone, so the buffer is emptied and the block loaded afresh with the
// bounds of a miss. Only a file without segments is mapped, and only there
// is the end of file a position.
bool DropIfOutsideFile(const FileControl& file, BlockBuffer& b) {
  if (b.mapped == nullptr || file.header[kh::kSegmentCount] != 0 ||
      b.position + b.length <= GetU32(file.header.data() + kh::kEndOfFile)) {
    return false;
  }
  b.owner = kOwnerEmpty;
  b.mapped = nullptr;
  return true;
}

BlockBuffer& TrustedHit(FileControl& file, BlockBuffer& b, uint32_t address, int wanted, bool inPlace) {
  CheckHit(file, b, address, wanted);
  if (!inPlace && b.mapped != nullptr) CopyIntoBuffer(file, b);
  b.useStamp = NextUseStamp();
  return b;
}

// Loads block `address` into the replacement buffer `b`.
BlockBuffer& LoadInto(FileControl& file, BlockBuffer& b, uint32_t address, int wanted, bool inPlace,
                      const BlockPlace& place, int fd) {
  const uint32_t size = file.blockSize;
  if (b.dirty) WriteBackBlock(file, b);
  if (!(file.flags & kFlagHeaderLocked)) BeginUpdate(file);
  b.owner = kOwnerEmpty;
  b.dirty = false;
  b.mapped = nullptr;
  // Positions are formed after the header refresh, which may have changed
  // SegmentCount or SegmentSize.
  const uint64_t position = BlockPosition(place, file.header[kh::kSegmentCount], file.segmentSize);
  b.position = position;
  b.osFile = fd;
  b.segmentAddress = place.inSegment;

  if (wanted == kWantFreshBlock && address == GetU32(file.header.data() + kh::kEndOfFile)) {
    std::fill(b.data.begin(), b.data.end(), 0);
    b.data[kBlockTypeOffset] = kBlockFree;
    PutU32(b.data.data() + kBlockAddressOffset, address);
    PrepareOverwrite(file, SegmentOfDescriptor(file, fd), fd, position, size);
    int64_t count = platform::WriteAt(fd, b.data.data(), size, position);
    if (count < 0) RaiseTransferError(count);
    if (count != size) RaiseError(kErrDiscFull);
    NoteWrittenTo(file, fd, position + size);
    b.onDisk = b.data;
    b.journaled = false;
    PutU32(file.header.data() + kh::kEndOfFile, address + size);
    file.headerDirty = true;
    b.entryCount = 0;
  } else if (const uint8_t* mapped = MappedBytes(file, fd, position, size)) {
    if (inPlace) {
      FormInPlace(file, b, mapped);
    } else {
      std::memcpy(b.data.data(), mapped, size);
      FormAfterRead(file, b);
    }
    CheckImage(file, b, address, wanted);
  } else {
    int64_t count = platform::ReadAt(fd, b.data.data(), size, position);
    if (count < 0) RaiseTransferError(count);
    if (count != size) {
      ReportShortRead(file, count, place, fd, address, position, wanted);
      RaiseCorruption(kErrShortKeyBlock);
    }
    FormAfterRead(file, b);
    CheckImage(file, b, address, wanted);
  }
  b.address = address;
  b.length = static_cast<uint16_t>(size);
  b.owner = file.descriptor;
  b.fileStamp = GetU32(file.header.data() + kh::kCreationStamp);
  b.control = &file;
  b.useStamp = NextUseStamp();
  return b;
}

// ReadBlock and ViewBlock: `inPlace` lets a clean block stay in the map.
BlockBuffer& LoadBlock(FileControl& file, uint32_t address, int wanted, bool inPlace) {
  if (file.pool.empty()) CreatePool(file);
  if (file.flags & (kFlagHeaderLocked | kFlagExclusiveUse)) {
    // A trusted hit needs neither the block's place nor its descriptor: both
    // were settled when it was loaded, and a header refresh that could change
    // them drops the cached blocks first.
    BlockBuffer* candidate = file.pool.front().get();
    for (auto& entry : file.pool) {
      BlockBuffer& b = *entry;
      if (b.owner >= 0 && b.owner == file.descriptor && b.address == address && !DropIfOutsideFile(file, b)) {
        return TrustedHit(file, b, address, wanted, inPlace);
      }
      candidate = Replacement(file, candidate, b);
    }
    // A miss in the main file: finding its descriptor changes nothing, so
    // the scan's choice stands.
    const BlockPlace place = DecodeBlockAddress(address, file.blockSize, MapBased(file));
    if (place.segment == 0 || file.header[kh::kSegmentCount] == 255) {
      return LoadInto(file, *candidate, address, wanted, inPlace, place, file.descriptor);
    }
  }
  const uint32_t size = file.blockSize;
  const BlockPlace place = DecodeBlockAddress(address, size, MapBased(file));
  const int fd = DescriptorOfSegment(file, place.segment);

  BlockBuffer* candidate = file.pool.front().get();
  for (auto& entry : file.pool) {
    BlockBuffer& b = *entry;
    if (b.owner >= 0 && b.owner == file.descriptor && b.address == address) {
      if (file.flags & (kFlagHeaderLocked | kFlagExclusiveUse)) {
        if (!DropIfOutsideFile(file, b)) return TrustedHit(file, b, address, wanted, inPlace);
        candidate = Replacement(file, candidate, b);
        continue;
      }
      // Another process may have changed the block since it was cached.
      if (b.dirty) WriteBackBlock(file, b);
      b.owner = kOwnerEmpty;
      b.mapped = nullptr;
      int64_t count = platform::ReadAt(b.osFile, b.data.data(), size, b.position);
      if (count < 0) RaiseTransferError(count);
      if (count == size) {
        FormAfterRead(file, b);
        CheckImage(file, b, address, wanted);
        b.owner = file.descriptor;
        b.useStamp = NextUseStamp();
        return b;
      }
      // Short: the buffer is empty now and competes for replacement.
    }
    candidate = Replacement(file, candidate, b);
  }
  return LoadInto(file, *candidate, address, wanted, inPlace, place, fd);
}

}  // namespace

BlockBuffer& ReadBlock(FileControl& file, uint32_t address, int wanted) {
  return LoadBlock(file, address, wanted, false);
}

const BlockBuffer& ViewBlock(FileControl& file, uint32_t address, int wanted) {
  return LoadBlock(file, address, wanted, true);
}

void CopyMappedBlocks(FileControl& file, uint64_t from) {
  for (auto& entry : file.pool) {
    BlockBuffer& b = *entry;
    if (b.mapped == nullptr) continue;
    if (b.owner != file.descriptor) {
      b.mapped = nullptr;  // an emptied buffer: nothing to keep
    } else if (b.position + b.data.size() > from) {
      CopyIntoBuffer(file, b);
    }
  }
}

void MoveMappedBlocks(FileControl& file, const uint8_t* base) {
  for (auto& entry : file.pool) {
    BlockBuffer& b = *entry;
    if (b.mapped == nullptr) continue;
    b.mapped = b.owner == file.descriptor ? base + b.position : nullptr;
  }
}

void WriteBackBlock(FileControl& file, BlockBuffer& b) {
  // The block's own file journals the overwrite (a flush writes blocks of
  // other files too).
  FileControl& owner = b.control != nullptr ? *b.control : file;
  if (file.blockForm != nullptr) file.blockForm->BeforeWrite(b);
  try {
    JournalBlockWrite(owner, b);
  } catch (...) {
    if (file.blockForm != nullptr) file.blockForm->AfterWrite(b);
    throw;
  }
  int64_t count = platform::WriteAt(b.osFile, b.data.data(), b.length, b.position);
  if (count == b.length) b.onDisk = b.data;
  if (file.blockForm != nullptr) file.blockForm->AfterWrite(b);
  if (count != b.length && b.control == &file) {
    if (count < 0 && IsPositioningError(count)) RaiseError(kErrDiskIo);
    RaiseError(kErrDataWrite);
  }
  b.dirty = false;
}

void WriteFileBlocks(FileControl& file) {
  for (auto& b : file.pool) {
    if (b->dirty) WriteBackBlock(file, *b);
  }
}

void DropFileBlocks(FileControl& file) {
  for (auto& b : file.pool) {
    if (b->owner < 0) continue;
    if (b->dirty) WriteBackBlock(file, *b);
    b->owner = kOwnerEmpty;
  }
}

void FlushAllBlocks(FileControl* file, int32_t owner, WakeSignal* turn) {
  // The caller's own blocks first: their failures are the caller's to see.
  if (file != nullptr) WriteFileBlocks(*file);
  {
    LibraryLock lock(OpenListMutex());
    for (FileControl* other = KeyedFileListHead(); other != nullptr; other = other->nextKeyedFile) {
      if (other == file) continue;
      for (auto& b : other->pool) {
        if (!b->dirty) continue;
        if (turn != nullptr) {
          // Busy: another thread is working on that file.
          if (!other->ownership.TryTake(*turn)) continue;
          WriteOtherFilesBlock(*other, *b);
          other->ownership.HandOn(*turn);
        } else if (!Multithreaded()) {
          WriteOtherFilesBlock(*other, *b);
        }
      }
    }
    if (owner != kOwnerEmpty) {
      auto empty = [owner](FileControl& f) {
        for (auto& b : f.pool) {
          if (b->owner == owner) b->owner = kOwnerEmpty;
        }
      };
      if (file != nullptr) empty(*file);
      for (FileControl* other = KeyedFileListHead(); other != nullptr; other = other->nextKeyedFile) {
        if (other != file) empty(*other);
      }
    }
  }
  // Once every pool has been written, so that the caller's own blocks never
  // reach the disk after its header lock is gone.
  if (file != nullptr) UnlockHeader(*file);
  ResetUpdateCounter();
}

}  // namespace velk::store
