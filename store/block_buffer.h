// BlockBuffer: one cached block of a keyed file, an entry of the file's pool.
// Buffers are made by CreatePool and live until the file's pool is freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velk::store {

struct FileControl;

// Block types the store names.
inline constexpr uint8_t kBlockFree = 0x00;
inline constexpr uint8_t kBlockRecords = 0x80;
inline constexpr uint8_t kBlockDirectory = 0xFB;
inline constexpr uint8_t kBlockSpaceMap = 0xFC;
inline constexpr uint8_t kBlockKey = 0xFE;
inline constexpr int kWantAnyType = 1;    // ReadBlock: accept any block type
inline constexpr int kWantFreshBlock = 0; // ReadBlock: a free block, or append at EndOfFile

// Block image header (every block):
//   0      block type
//   1..4   the block's own address, big-endian (bytes 4..5 of a key block
//          hold its entry count on disk; see ReadBlock)
//   5      type-specific count
//   6..    type-specific contents
inline constexpr size_t kBlockTypeOffset = 0;
inline constexpr size_t kBlockAddressOffset = 1;
inline constexpr size_t kBlockCountOffset = 5;
inline constexpr size_t kBlockHeaderSize = 6;

// `owner` values besides a main file's descriptor.
inline constexpr int32_t kOwnerEmpty = -1;
// A buffer that was never used: chosen for replacement by its zero use stamp
// like any loaded buffer, so that a fresh pool fills from its last buffer.
inline constexpr int32_t kOwnerNeverUsed = -2;

struct BlockBuffer {
  uint64_t position = 0;      // file position of the block in `osFile`
  uint32_t address = 0;       // block address as requested (with segment bits)
  uint32_t useStamp = 0;      // use clock at the last hand-out; 0 = never used
  uint32_t segmentAddress = 0;
  int32_t osFile = -1;        // descriptor of the file that holds the block
  int32_t owner = kOwnerNeverUsed;  // main descriptor of the owning file, or above
  bool dirty = false;         // the image differs from disk
  uint16_t entryCount = 0;    // kept aside from the image by the file's BlockImageForm
  uint16_t length = 0;        // the block size B
  uint32_t fileStamp = 0;     // CreationStamp of the owning file
  FileControl* control = nullptr;  // the file that loaded the block
  std::vector<uint8_t> data;  // B bytes
  // A clean block read in place: its B bytes in the file's map, in their
  // disk form (`data` is then not used). Set only by ViewBlock; ReadBlock,
  // which hands a buffer out for a change, copies the image into `data`
  // first. The map keeps it valid: a remap moves it along, and a map that
  // goes, or a cut of the file, copies the image into `data` before.
  const uint8_t* mapped = nullptr;
  // The block's bytes as they are on disk (as last read or written), while
  // the buffer holds it: the original that the rollback journal saves
  // before an overwrite, without reading it again.
  std::vector<uint8_t> onDisk;
  bool journaled = false;  // saved in the journal for the write that follows

  // The image to read: in the map, or in `data`.
  const uint8_t* bytes() const { return mapped != nullptr ? mapped : data.data(); }
};

// How a file's blocks differ in memory from their disk images. The engine of
// the file's kind supplies it (FileControl::blockForm); the block cache calls
// it on every image it reads from disk and around every write-back. A file
// without one keeps its images exactly as on disk. The methods must not
// raise.
class BlockImageForm {
 public:
  // `b` has just been read from disk: bring its image into memory form (the
  // block checks then see that form).
  virtual void AfterRead(FileControl& file, BlockBuffer& b) const noexcept = 0;
  // Disk form of the image before a write-back, and memory form after it.
  virtual void BeforeWrite(BlockBuffer& b) const noexcept = 0;
  virtual void AfterWrite(BlockBuffer& b) const noexcept = 0;
  // `b` is read in place (b.mapped, disk form): set aside what AfterRead
  // would, leaving the image as it is.
  virtual void AfterMap(FileControl& file, BlockBuffer& b) const noexcept = 0;
  // The self-address (bytes 1..4) that the memory form of the disk image
  // `image` reads back.
  virtual uint32_t SelfAddress(const uint8_t* image) const noexcept = 0;

 protected:
  ~BlockImageForm() = default;
};

}  // namespace velk::store
