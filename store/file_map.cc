/*
 * Keeps a map of a keyed file in step with the file's size and hands out pointers into it.
 * Opening, and writes that lengthen the file, raise knownSize and let Cover extend the map; a cut
 * lowers knownSize but keeps the address space. Cached blocks may point into the map, so they are
 * moved or copied whenever its base changes or bytes go away. A null from MappedBytes sends the
 * caller to an ordinary read.
 */
#include "store/file_map.h"

#include <algorithm>

#include "platform/platform.h"
#include "store/block_cache.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/library_settings.h"
#include "base/coding.h"

namespace velk::store {
namespace {

namespace kh = keyed_header;

// Address space reserved beyond the file's length when the map is made or
// moved: at least this much, or as much again as the file holds.
constexpr uint64_t kReserveAhead = uint64_t{64} << 20;
constexpr uint64_t kPage = 4096;

bool MapWanted() {
  return LibrarySwitchOn(kOptionMemoryMap) && !Settings().mapsOffForTesting.load(std::memory_order_relaxed);
}

bool Mappable(const FileControl& file) {
  return file.fileType == kKindKeyed && file.header[kh::kSegmentCount] == 0 && file.descriptor >= 0;
}

// Makes the map cover `size` bytes of the file.
void Cover(FileControl& file, uint64_t size) {
  FileMap& map = file.map;
  if (size <= map.length || !MapWanted() || !Mappable(file)) return;
  // Rounded up to whole pages. A 10 MiB file reserves 74 MiB and a 100 MiB file 200 MiB.
  const uint64_t want = (size + std::max(size, kReserveAhead) + kPage - 1) / kPage * kPage;
  if (want > SIZE_MAX / 2) return;
  void* base = map.base;
  const int made = base == nullptr
                       ? platform::Map(file.descriptor, 0, static_cast<size_t>(want), false, &base)
                       : platform::Remap(&base, map.length, static_cast<size_t>(want));
  if (made < 0) {
    ReleaseFileMap(file);  // a failed remap leaves the old map in place
    return;
  }
  const bool moved = base != map.base;
  map.base = base;
  map.length = static_cast<size_t>(want);
  // Blocks that point into the old address range must be redirected before anyone reads them
  // again.
  if (moved) MoveMappedBlocks(file, static_cast<const uint8_t*>(base));
}

}  // namespace

FileMap::~FileMap() {
  if (base != nullptr) platform::Unmap(base, length);
}

void CheckMappedSize(FileControl& file) {
  const int64_t length = file.descriptor >= 0 ? platform::FileLength(file.descriptor) : -1;
  // A failed query counts as length 0, so the map serves nothing until a later check or write
  // raises it.
  file.map.knownSize = length < 0 ? 0 : static_cast<uint64_t>(length);
  Cover(file, file.map.knownSize);
}

void NoteWrittenTo(FileControl& file, int fd, uint64_t end) {
  if (fd != file.descriptor || end <= file.map.knownSize) return;
  file.map.knownSize = end;
  Cover(file, end);
}

void NoteCutTo(FileControl& file, uint64_t length) {
  // Done before the cut, while the bytes are still there to copy; touching a mapped page beyond
  // the file's end would fault.
  CopyMappedBlocks(file, length);
  file.map.knownSize = std::min(file.map.knownSize, length);
}

const uint8_t* MappedBytes(const FileControl& file, int fd, uint64_t position, size_t length,
                           bool header) {
  const FileMap& map = file.map;
  if (map.base == nullptr || fd != file.descriptor || !Mappable(file) || !MapWanted()) return nullptr;
  if (!header && !(file.flags & (kFlagHeaderLocked | kFlagExclusiveUse))) return nullptr;
  uint64_t bound = std::min<uint64_t>(map.knownSize, map.length);
  if (!header) bound = std::min<uint64_t>(bound, GetU32(file.header.data() + kh::kEndOfFile));
  // Written as a subtraction so that position + length cannot overflow. With a bound of 8192 and
  // position 4096, a length of 4096 is served and 4097 is not.
  if (position > bound || length > bound - position) return nullptr;
  return static_cast<const uint8_t*>(map.base) + position;
}

void ReleaseFileMap(FileControl& file) {
  FileMap& map = file.map;
  if (map.base == nullptr) return;
  // Blocks need their own copies before the addresses vanish.
  CopyMappedBlocks(file, 0);
  platform::Unmap(map.base, map.length);
  map.base = nullptr;
  map.length = 0;
}

}  // namespace velk::store
