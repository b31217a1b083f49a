// Read-only access to a keyed file and its segment files for the verifier,
// through the platform layer only: the verifier must see the bytes on disk,
// not what a block cache believes they are.
//
// Not thread-safe; one reader belongs to one verification run. Every failure
// is returned as a status with a text for the problem line; nothing raises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velk::keyed::verify {

enum class ReadStatus {
  kOk,
  kShort,      // the file ends before the requested bytes
  kNoSegment,  // the address names a segment that does not exist or cannot be used
  kError,      // an address below 512, or an I/O error
};

class FileReader {
 public:
  FileReader() = default;
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Opens the main file read-only with full sharing. 0 or -errno.
  int Open(const std::string& path);
  int64_t mainLength() const { return mainLength_; }

  // Reads `length` bytes at `offset` of the main file.
  ReadStatus ReadMain(uint64_t offset, uint8_t* buffer, size_t length);

  // Sets the block addressing of the file: classic addresses are offsets of
  // the main file; map-based addresses carry a segment number (segment files
  // NAME.001.. for SegmentCount 1..254, windows of the main file for 255).
  void SetLayout(bool mapped, uint32_t blockSize, uint8_t segmentCount);

  // Reads the `blockSize` bytes of the block at `address`.
  ReadStatus ReadBlock(uint32_t address, uint8_t* buffer);

  // Segment number of a map-based block address (0 in classic files).
  uint32_t SegmentOf(uint32_t address) const;
  // Size of one segment's address range: the allocator moves to the next
  // segment when a space-map address reaches it. 0 when the file has no
  // segments.
  uint32_t segmentSize() const { return segmentSize_; }

  // What went wrong with the last read that did not return kOk.
  const std::string& lastFailure() const { return lastFailure_; }

 private:
  // Descriptor of segment file s (1..254), opened and checked on first use;
  // -1 when it is not usable (lastFailure_ says why).
  int SegmentDescriptor(uint32_t segment);
  ReadStatus ReadAt(int fd, uint64_t offset, uint8_t* buffer, size_t length);

  std::string path_;
  int mainFd_ = -1;
  int64_t mainLength_ = 0;
  bool mapped_ = false;
  uint32_t blockSize_ = 1024;
  uint8_t segmentCount_ = 0;
  uint32_t segmentSize_ = 0;
  // Per segment: -2 not tried yet, -1 unusable, else the descriptor.
  std::vector<int> segmentFds_;
  std::vector<std::string> segmentFailures_;
  std::string lastFailure_;
};

}  // namespace velk::keyed::verify
