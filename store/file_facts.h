// What the information calls report of a local file (keyed or indexed), the
// work of VelkGetFileTime, VelkSetFileTime and VelkGetFileInfo once the handle
// is found: the file's times by its path, and the items of the file
// information table that every local file has.
#pragma once

#include <cstdint>

namespace velk::store {

struct Channel;
struct FileControl;

// The file time `which` (0 creation, 1 last write, 2 last access; checked by
// the caller) of a local file, by its path, in seconds since 1970-01-01 UTC.
// Error 12 when the file or a directory on its path no longer exists; error 5
// when the time cannot be read or set: the creation time where the file
// system does not record it (it can never be set here), a time before 1970,
// or a file the process may not change the times of.
uint64_t GetLocalFileTime(const FileControl& file, int32_t which);
void SetLocalFileTime(const FileControl& file, uint64_t seconds, int32_t which);

// Item `which` of the file information table for a handle of a local file:
// 0 key length, 1 record length, 2 record count, 3 the file's length, 4 the
// record limit, 5 the kind (1 keyed, 2 indexed, 3 other), 6 the handle's
// separator, 11 the handle's record lock length; the items of keyed files
// only (7 to 10, 12, 13) are 0 here. Error 195 for an item outside 0..13.
// Item 3 is error-checked: a failed length query gives its C-runtime error,
// and a length beyond the range of the result reads as 2,147,483,647.
int32_t LocalFileInfo(const Channel& channel, int32_t which);

// Whether `which` is one of the items that only a keyed file's header gives.
bool IsKeyedFileItem(int32_t which);

}  // namespace velk::store
