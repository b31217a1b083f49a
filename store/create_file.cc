#include "store/create_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"
#include "store/block_allocation.h"
#include "store/block_buffer.h"
#include "store/block_cache.h"
#include "store/block_size_choice.h"
#include "base/coding.h"
#include "store/directory.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/file_open.h"
#include "store/channel.h"
#include "store/keyed_file_list.h"
#include "store/keyed_geometry.h"
#include "store/os_locks.h"
#include "store/segment_files.h"
#include "store/library_settings.h"
#include "store/update_protocol.h"

namespace velk::store {
namespace {

namespace kh = keyed_header;

constexpr uint32_t kFirstBlock = 512;
constexpr uint64_t kLargestReservation = 0x7FFF0000;  // bytes a creation may reserve up front
constexpr uint64_t kMappedReservation = 0x70000000;   // what a larger map-based file reserves
constexpr size_t kZeroPiece = 4096;
constexpr size_t kFreeBlockHead = 10;                 // type, address, count, next

// Writes `length` bytes at `offset` or raises the C-runtime error.
void WriteOrRaise(int fd, const void* bytes, size_t length, uint64_t offset) {
  const int64_t count = platform::WriteAt(fd, bytes, length, offset);
  if (count < 0) RaiseErrno(static_cast<int>(-count));
  if (count != static_cast<int64_t>(length)) RaiseError(kErrIo);
}

// Reserves the file's expected size by writing one zero byte at `last`.
void Reserve(int fd, uint64_t last) {
  const uint8_t zero = 0;
  if (platform::WriteAt(fd, &zero, 1, last) != 1) RaiseError(kErrDiscFull);
}

// The n free blocks of a fresh fixed-record file, chained in address order.
// When the space is already reserved (zero), only each block's head is
// written.
void WriteFreeBlocks(int fd, uint32_t blockSize, uint64_t count, bool reserved) {
  std::vector<uint8_t> image(reserved ? kFreeBlockHead : blockSize, 0);
  for (uint64_t k = 0; k < count; ++k) {
    const uint32_t address = static_cast<uint32_t>(kFirstBlock + k * blockSize);
    const uint32_t next = k + 1 < count ? address + blockSize : 0;
    image[kBlockTypeOffset] = kBlockFree;
    PutU32(image.data() + kBlockAddressOffset, address);
    PutU32(image.data() + kBlockHeaderSize, next);
    WriteOrRaise(fd, image.data(), image.size(), address);
  }
}

// Gives up a creation that failed: nothing is written any more, the
// descriptor goes (and with it the header lock), and the file is removed.
void DiscardFile(FileControl& file) {
  RemoveKeyedFile(file);
  FreePool(file);
  ReleaseFileMap(file);
  CloseSegments(file);
  if (file.descriptor >= 0) platform::CloseFile(file.descriptor);
  file.descriptor = -1;
  platform::RemoveFile(file.path.c_str());
}

}  // namespace

uint32_t NextCreationStamp() {
  static std::mutex mutex;
  static uint32_t last = 0;
  std::lock_guard<std::mutex> lock(mutex);
  uint32_t stamp = static_cast<uint32_t>(platform::SecondsSinceEpoch());
  if (stamp <= last) stamp = last + 1;
  last = stamp;
  return stamp;
}

std::unique_ptr<FileControl> CreateFileOnDisk(const CreateParameters& parameters, const std::string& path) {
  platform::FileStatus status;
  const int exists = platform::StatPath(path.c_str(), &status);
  if (exists == 0 || exists == -EACCES) RaiseError(kErrNoSuchFile);
  const int fd = platform::CreateFile(path.c_str(), NewFileMode(), platform::Share::kFull);
  if (fd < 0) RaiseErrno(-fd);

  auto file = std::make_unique<FileControl>();
  file->descriptor = fd;
  file->path = path;
  try {
    if (parameters.kind == kKindKeyed) {
      CreateKeyedFile(*file, parameters);
    } else if (parameters.kind == kKindIndexed) {
      CreateIndexedFile(*file, parameters);
    } else {
      RaiseError(kErrFileType);
    }
  } catch (...) {
    // A file this call made but could not complete is of no use to anyone,
    // and left behind it would make the next creation fail with error 12.
    DiscardFile(*file);
    throw;
  }
  return file;
}

void CreateKeyedFile(FileControl& file, const CreateParameters& p) {
  const bool mapBased = p.fileFlags & kh::kMapBased;
  kh::KeyedHeaderFields f;
  f.recordLength = static_cast<int16_t>(p.recordLength);
  f.keyLength = static_cast<int16_t>(p.keyLength);
  f.fillPercent = static_cast<int8_t>(p.fillPercent);
  f.fileFlags = static_cast<uint8_t>(p.fileFlags | kh::kUpdateCheckKept);
  f.extraFlags = p.extraFlags;
  f.separatorByte = p.separator;
  std::memcpy(f.keyDescriptors, p.keyDescriptors.data(), kh::kKeyDescriptorsSize);
  f.creationStamp = NextCreationStamp();
  const uint64_t expected = static_cast<uint64_t>(std::llabs(int64_t{p.records}));
  if (p.records > 0) f.maxRecords = p.records;
  f.recordLimit = static_cast<uint32_t>(expected);

  const std::vector<uint32_t>& totals = p.keyTotals;
  if (totals.empty()) RaiseError(kErrInvalidKeyDefinition);
  file.blockForm = p.blockForm;
  const uint32_t size = ChooseBlockSize(mapBased, p.recordLength, p.blockSizeKB, totals);
  if (size > (kh::kMaxBlockSizeCode + 1) * 1024u) RaiseError(kErrRange);
  f.blockSizeCode = static_cast<int8_t>((size - 1024) / 1024);
  const uint64_t blocks = EstimateBlocks(mapBased, size, p.keyLength, p.recordLength, expected, totals);

  // The file is not visible to anyone else as a keyed file before its header
  // is written, but an open that races the creation must find it locked.
  LockRange(file.descriptor, kKeyedHeaderLockOffset, kKeyedHeaderLockLength, true);
  file.flags |= kFlagHeaderLocked;

  bool reserved = false;
  if (expected != 0) {
    uint64_t last = blocks * size + 511;
    if (!mapBased) last += (uint64_t{p.keyLength} + 3 + p.recordLength) * expected;
    if (last > kLargestReservation) {
      if (!mapBased) RaiseError(kErrDiscFull);
      last = kMappedReservation;
    }
    Reserve(file.descriptor, last);
    reserved = true;
  }

  if (mapBased) {
    std::vector<uint8_t> map(size, 0);
    map[kBlockTypeOffset] = kBlockSpaceMap;
    PutU32(map.data() + kBlockAddressOffset, kFirstBlock);
    map[kBlockHeaderSize] = kBlockSpaceMap;  // the map's own entry
    WriteOrRaise(file.descriptor, map.data(), map.size(), kFirstBlock);
    f.endOfFile = kFirstBlock + size;
  } else {
    WriteFreeBlocks(file.descriptor, size, blocks, reserved);
    f.freeChain = blocks != 0 ? kFirstBlock : 0;
    f.endOfFile = static_cast<uint32_t>(kFirstBlock + blocks * size);
  }

  uint8_t header[kHeaderSize] = {};
  kh::EncodeHeader(f, header);
  std::memcpy(header + kHeaderSecondPart, p.keyDescriptors.data() + kh::kKeyDescriptorsSize,
              kKeyDescriptorArea - kh::kKeyDescriptorsSize);
  WriteOrRaise(file.descriptor, header, kHeaderMainSize, 0);
  WriteOrRaise(file.descriptor, header + kHeaderSecondPart, kHeaderSize - kHeaderSecondPart, kHeaderSecondPart);

  LoadKeyedGeometry(file, header);
  CreatePool(file);
  CheckMappedSize(file);
  AddKeyedFile(file);
  LoadDirectory(file);
}

void CreateIndexedFile(FileControl& file, const CreateParameters& p) {
  file.fileType = kKindIndexed;
  file.recordLength = p.recordLength;
  file.recordLimit = p.records;
  file.separator = SeparatorOf(p.fileFlags, p.separator);
  if (p.records > 0 && ZeroFillRecords(file.descriptor, p.recordLength, p.records, 0) != 0) {
    RaiseError(kErrDiscFull);
  }
  indexed_header::IndexedHeaderFields f;
  f.recordLength = p.recordLength;
  f.maxRecords = p.records;
  f.fileFlags = p.fileFlags;
  if (p.fileFlags & kh::kHasSeparatorByte) f.separatorByte = p.separator;
  uint8_t header[kHeaderSize] = {};
  indexed_header::EncodeHeader(f, header);
  std::memcpy(file.header.data(), header, kHeaderMainSize);
  WriteOrRaise(file.descriptor, header, kHeaderSize, 0);
}

int ZeroFillRecords(int descriptor, uint32_t recordLength, int64_t to, int64_t from) {
  if (to <= from || recordLength == 0) return 0;
  static const uint8_t zeros[kZeroPiece] = {};
  uint64_t offset = kFirstBlock + static_cast<uint64_t>(from) * recordLength;
  uint64_t left = static_cast<uint64_t>(to - from) * recordLength;
  while (left != 0) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, kZeroPiece));
    if (platform::WriteAt(descriptor, zeros, piece, offset) != static_cast<int64_t>(piece)) return -1;
    offset += piece;
    left -= piece;
  }
  return 0;
}

void CloseCreatedFile(FileControl& file) {
  bool failed = false;
  Error first(0);
  if (file.fileType == kKindKeyed) {
    Channel none;  // the creation's own handle, if any, was released before
    file.handleCount = 0;
    try {
      ReleaseKeyedFile(file, none);
    } catch (const Error& error) {
      first = error;
      failed = true;
    }
  }
  if (file.descriptor >= 0) {
    const int closed = platform::CloseFile(file.descriptor);
    if (closed < 0 && !failed) {
      first = Error(ErrorNumberOfErrno(-closed));
      failed = true;
    }
  }
  file.descriptor = -1;
  file.segmentDescriptors[0] = 0;
  if (failed) throw first;
}

}  // namespace velk::store
