// Memory maps of open files on POSIX.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/platform.h"
#include "platform/posix_platform.h"

namespace velk::platform {

// Maps file pages shared, so stores through a writable map reach the file itself. Remap may
// replace the address Map gave, and Unmap needs the latest one. Failures come back as a negative
// errno.
int PosixPlatform::Map(int fd, uint64_t offset, size_t length, bool writable, void** address) {
  const long page = ::sysconf(_SC_PAGESIZE);
  // With 4096-byte pages, offset 8192 passes and 6000 gives -EINVAL.
  if (length == 0 || page <= 0 || offset % static_cast<uint64_t>(page) != 0 ||
      offset > static_cast<uint64_t>(INT64_MAX)) {
    return -EINVAL;
  }
  const int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  void* mapped = ::mmap(nullptr, length, protection, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (mapped == MAP_FAILED) return -errno;
  *address = mapped;
  return 0;
}

int PosixPlatform::Remap(void** address, size_t oldLength, size_t newLength) {
  if (newLength == 0) return -EINVAL;
  // The mapping may move, which invalidates pointers into the old range; on failure the old
  // mapping and *address stay as they were.
  void* moved = ::mremap(*address, oldLength, newLength, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) return -errno;
  *address = moved;
  return 0;
}

int PosixPlatform::Unmap(void* address, size_t length) {
  return ::munmap(address, length) == 0 ? 0 : -errno;
}

}  // namespace velk::platform
