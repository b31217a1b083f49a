/*
 * Reads blocks of a keyed file from disk, turning a block address into a descriptor and an offset.
 * Open comes first, then SetLayout, which derives the segment size from the file length or the
 * block size, and then ReadBlock, which picks the main file, a window of it or a segment file.
 * SegmentDescriptor opens segment files on demand and remembers the outcome. Block reads go
 * through ReadAt, which turns short reads and errors into a status and the text in lastFailure_.
 */
#include "verify/verify_reader.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace velk::keyed::verify {
namespace {

// Segment file header: a copy of the main file's first 512 bytes with the
// type tag (bytes 4..7) reading "seg]", compared without regard to case.
constexpr size_t kSegmentHeader = 512;
constexpr size_t kTypeTag = 4;
// The largest 32-bit file offset a map-based file uses before it goes on as
// one large file in windows of this size.
constexpr uint32_t kLargeFileLimit = 0x7FFFF000;

std::string ErrnoText(int64_t negativeErrno) {
  return std::string(std::strerror(static_cast<int>(-negativeErrno)));
}

bool IsSegmentTag(const uint8_t* tag) {
  const char expected[] = "seg]";
  for (size_t i = 0; i < 4; ++i) {
    if (std::tolower(tag[i]) != expected[i]) return false;
  }
  return true;
}

}  // namespace

FileReader::~FileReader() {
  if (mainFd_ >= 0) platform::CloseFile(mainFd_);
  for (int fd : segmentFds_) {
    if (fd >= 0) platform::CloseFile(fd);
  }
}

int FileReader::Open(const std::string& path) {
  path_ = path;
  const int fd = platform::OpenFile(path.c_str(), platform::Access::kReadOnly,
                                    platform::Share::kFull);
  if (fd < 0) return fd;
  // Stored before the length is asked for, so the destructor closes the file even if Open then
  // fails.
  mainFd_ = fd;
  const int64_t length = platform::FileLength(fd);
  if (length < 0) return static_cast<int>(length);
  mainLength_ = length;
  return 0;
}

ReadStatus FileReader::ReadAt(int fd, uint64_t offset, uint8_t* buffer, size_t length) {
  const int64_t got = platform::ReadAt(fd, buffer, length, offset);
  // Errors must be caught before the unsigned comparison below, where a negative result would look
  // like a huge, full read.
  if (got < 0) {
    lastFailure_ = "read error: " + ErrnoText(got);
    return ReadStatus::kError;
  }
  if (static_cast<uint64_t>(got) < length) {
    lastFailure_ = "file ends after " + std::to_string(got) + " of " + std::to_string(length) +
                   " bytes";
    return ReadStatus::kShort;
  }
  return ReadStatus::kOk;
}

ReadStatus FileReader::ReadMain(uint64_t offset, uint8_t* buffer, size_t length) {
  return ReadAt(mainFd_, offset, buffer, length);
}

void FileReader::SetLayout(bool mapped, uint32_t blockSize, uint8_t segmentCount) {
  mapped_ = mapped;
  blockSize_ = blockSize;
  segmentCount_ = mapped ? segmentCount : 0;
  segmentFds_.assign(256, -2);
  segmentFailures_.assign(256, std::string());
  if (!mapped_ || segmentCount_ == 0) {
    segmentSize_ = 0;
  } else if (segmentCount_ == 255) {
    // Whole groups only: 1024-byte blocks give 1018 * 1024 = 1042432 bytes a group, 2060 groups
    // below the limit, and a segment size of 2147410432.
    const uint64_t group = static_cast<uint64_t>(blockSize - 6) * blockSize;
    uint64_t groups = (kLargeFileLimit - 512) / group;
    if (groups == 0) groups = 1;
    segmentSize_ = static_cast<uint32_t>(group * groups + 512);
  } else {
    segmentSize_ = static_cast<uint32_t>(mainLength_ > 0xFFFFFFFF ? 0xFFFFFFFF : mainLength_);
  }
}

uint32_t FileReader::SegmentOf(uint32_t address) const {
  if (!mapped_ || address < 512) return 0;
  const uint32_t r = (address - 512) & 0x7FFFFF00u;
  return (r % blockSize_) >> 8;
}

int FileReader::SegmentDescriptor(uint32_t segment) {
  int& fd = segmentFds_[segment];
  if (fd == -2) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ".%03u", static_cast<unsigned>(segment));
    const std::string name = path_ + suffix;
    const int opened =
        platform::OpenFile(name.c_str(), platform::Access::kReadOnly, platform::Share::kFull);
    if (opened < 0) {
      segmentFailures_[segment] = "segment file " + name + " cannot be opened: " + ErrnoText(opened);
      fd = -1;
    } else {
      uint8_t head[kSegmentHeader];
      const int64_t got = platform::ReadAt(opened, head, sizeof head, 0);
      if (got != static_cast<int64_t>(sizeof head) || !IsSegmentTag(head + kTypeTag)) {
        segmentFailures_[segment] = "segment file " + name + " has no \"seg]\" header";
        platform::CloseFile(opened);
        fd = -1;
      } else {
        fd = opened;
      }
    }
  }
  // Set on each call, since other reads may have replaced the text after the first attempt.
  if (fd < 0) lastFailure_ = segmentFailures_[segment];
  return fd;
}

ReadStatus FileReader::ReadBlock(uint32_t address, uint8_t* buffer) {
  if (address < 512) {
    lastFailure_ = "address lies inside the header";
    return ReadStatus::kError;
  }
  if (!mapped_) return ReadAt(mainFd_, address, buffer, blockSize_);
  // Blocks start at multiples of blockSize_ after the 512-byte header, so the remainder is free to
  // carry the segment number in bits 8 and up. With 1024-byte blocks, 0xB00 gives r 0x900, m
  // 0x100, segment 1 and offset 0xA00 in it.
  const uint32_t r = (address - 512) & 0x7FFFFF00u;
  const uint32_t m = r % blockSize_;
  const uint32_t segment = m >> 8;
  const uint32_t inSegment = r - m + 512;
  if (segmentCount_ == 255) {
    // High windows start beyond 4 GiB, so the position is computed in 64 bits.
    const uint64_t position = static_cast<uint64_t>(segment) * segmentSize_ + inSegment;
    return ReadAt(mainFd_, position, buffer, blockSize_);
  }
  if (segment == 0) return ReadAt(mainFd_, inSegment, buffer, blockSize_);
  // Also covers a count of 0, where only segment 0 exists and no segment file is looked for.
  if (segment > segmentCount_) {
    lastFailure_ = "segment " + std::to_string(segment) + " is beyond SegmentCount " +
                   std::to_string(segmentCount_);
    return ReadStatus::kNoSegment;
  }
  const int fd = SegmentDescriptor(segment);
  if (fd < 0) return ReadStatus::kNoSegment;
  return ReadAt(fd, inSegment, buffer, blockSize_);
}

}  // namespace velk::keyed::verify
