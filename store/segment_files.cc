/*
 * Opens, creates and sizes the extra files a keyed file spills into. OpenSegment probes the named
 * file's tag; for a number above the header's segment count it first writes a header copied from
 * the main file, then probes again for the descriptor to keep. Descriptors sit in
 * file.segmentDescriptors, where CloseSegments takes 0 as not open.
 */
#include "store/segment_files.h"

#include <cstdio>
#include <cstring>

#include "base/error.h"
#include "platform/platform.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/library_settings.h"
#include "store/rollback_journal.h"
#include "store/update_protocol.h"

namespace velk::store {
namespace {

namespace kh = keyed_header;

constexpr int kOpenAttempts = 10;

enum class Probe { kSegment, kEmpty, kMissing };

// Opens `name` and checks its tag. A "lnk]" file counts as a failed attempt
// (another process may be replacing it); an empty file is returned open when
// `mayCreate`, since it is a segment that was never written.
Probe ProbeSegment(const std::string& name, bool mayCreate, int* descriptor) {
  *descriptor = -1;
  // Each attempt reopens by name, so a file put in place of the link is seen; ten links in a row
  // end as kMissing.
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = platform::OpenFile(name.c_str(), platform::Access::kReadWrite, platform::Share::kFull);
    if (fd < 0) return Probe::kMissing;
    uint8_t head[kHeaderMainSize];
    int64_t count = platform::ReadAt(fd, head, sizeof head, 0);
    if (count == 0 && mayCreate) {
      *descriptor = fd;
      return Probe::kEmpty;
    }
    // An empty file reaches this when mayCreate is false, as does a failed read.
    if (count != static_cast<int64_t>(sizeof head)) {
      platform::CloseFile(fd);
      RaiseError(kErrInvalidSegment);
    }
    if (IsSegmentTag(head + kTypeTagOffset)) {
      *descriptor = fd;
      return Probe::kSegment;
    }
    platform::CloseFile(fd);
    if (!IsLinkTag(head + kTypeTagOffset)) RaiseError(kErrInvalidSegment);
  }
  return Probe::kMissing;
}

// Writes the segment header into a new (or empty) segment file and closes it.
void WriteSegmentHeader(FileControl& file, int segment, int fd) {
  uint8_t image[kHeaderSize];
  bool ok = platform::ReadAt(file.descriptor, image, sizeof image, 0) == static_cast<int64_t>(sizeof image);
  if (ok) {
    MakeSegmentHeader(image);
    // fd is not yet in file.segmentDescriptors, so CloseSegments could not close it if this
    // throws.
    try {
      PrepareOverwrite(file, segment, fd, 0, sizeof image);
    } catch (...) {
      platform::CloseFile(fd);
      throw;
    }
    ok = platform::WriteAt(fd, image, sizeof image, 0) == static_cast<int64_t>(sizeof image);
  }
  platform::CloseFile(fd);
  if (!ok) RaiseError(kErrInvalidSegment);
}

}  // namespace

std::string SegmentFileName(const std::string& mainPath, int segment) {
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ".%03d", segment);
  return mainPath + suffix;
}

int OpenSegment(FileControl& file, int segment) {
  if (segment < 1 || segment >= kSegmentSlots) RaiseError(kErrInvalidSegment);
  const std::string name = SegmentFileName(file.path, segment);
  if (segment > file.header[kh::kSegmentCount]) BeginUpdate(file);
  // BeginUpdate may have reloaded the header, so the count is compared again: if it went from 2 to
  // 3 meanwhile, segment 3 is opened, not created.
  const bool beyond = segment > file.header[kh::kSegmentCount];

  int fd = -1;
  ProbeSegment(name, beyond, &fd);
  if (!beyond) {
    if (fd > 0) file.segmentDescriptors[segment] = fd;
    return fd;
  }

  if (fd < 0) {
    fd = platform::CreateFile(name.c_str(), NewFileMode(), platform::Share::kFull);
    if (fd < 0) RaiseError(kErrInvalidSegment);
  }
  WriteSegmentHeader(file, segment, fd);
  if (segment == 1) {
    int64_t length = platform::FileLength(file.descriptor);
    if (length < 0) RaiseErrno(static_cast<int>(-length));
    file.segmentSize = static_cast<uint32_t>(length);
  }
  // Raised only after the segment's header is written, so a failed write leaves the count as it
  // was.
  file.header[kh::kSegmentCount] = static_cast<uint8_t>(segment);
  file.headerDirty = true;
  // WriteSegmentHeader closed fd, so the file is reopened here, and an empty one is now an error.
  if (ProbeSegment(name, false, &fd) != Probe::kSegment) RaiseError(kErrInvalidSegment);
  file.segmentDescriptors[segment] = fd;
  return fd;
}

void CloseSegments(FileControl& file) {
  for (int s = 1; s < kSegmentSlots; ++s) {
    if (file.segmentDescriptors[s] > 0) platform::CloseFile(file.segmentDescriptors[s]);
    file.segmentDescriptors[s] = 0;
  }
}

uint32_t ComputeSegmentSize(const FileControl& file) {
  const uint8_t count = file.header[kh::kSegmentCount];
  if (count >= 1 && count <= 254) {
    int64_t length = platform::FileLength(file.descriptor);
    if (length < 0) RaiseErrno(static_cast<int>(-length));
    return static_cast<uint32_t>(length);
  }
  if (!(file.fileFlags & kh::kMapBased)) return 0;
  const int megabytes = LibraryOption(kOptionSegmentMegabytes);
  // With option value 2, 1000 map entries and 1024-byte blocks, the limit is 2097152 and a group
  // 1024000, so two groups fit and the result is 2048512.
  uint64_t limit = (megabytes != 0 && count != 255) ? uint64_t(megabytes) << 20 : 0x7FFFF000u;
  uint64_t group = uint64_t(file.mapEntries > 0 ? file.mapEntries : 0) * file.blockSize;
  if (group == 0) return 0;
  uint64_t groups = limit >= 512 ? (limit - 512) / group : 0;
  if (groups < 1) groups = 1;
  return static_cast<uint32_t>(group * groups + 512);
}

}  // namespace velk::store
