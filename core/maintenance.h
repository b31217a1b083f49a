// Erasing a path on a local service, once the service is found. Runs inside
// the call's frame and raises on failure.
#pragma once

#include <cstdint>

namespace velk {

// VelkErase on a local service: deletes the file or the empty directory at
// `path`. A path of 512 characters or more is error 10. A path that names a
// file open in this process is error 0: the same file on disk (device and
// inode, whatever path reaches it) or the same path text. A path whose status
// cannot be read is error 12. A directory that cannot be removed is tried
// once more and then is error 0 (not empty, or in use); a file that cannot be
// removed gives the C-runtime error. The caller holds HandleTableMutex in
// multithreaded mode, so that no open of the path can slip in between the
// check and the removal.
void EraseLocal(const char* path);

}  // namespace velk
