// The work of the maintenance and information calls on local files and
// local services, once the service or handle is found: erasing a path and
// purging an open file.
//
// Each function runs inside a call's frame and raises on failure.
#pragma once

#include <cstdint>

namespace velk {

struct ServiceRecord;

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

// VelkPurge on a local file: error 82 unless the file is held for exclusive
// use; then every record is removed, the definition kept (for a keyed file
// its directory too: key names, password, dictionary). The handle goes back
// to record 0 of an indexed file, before the first entry of every key of a
// keyed file. Errors of ClearKeyedFile / ClearIndexedFile.
void PurgeLocal(ServiceRecord& call);

}  // namespace velk
