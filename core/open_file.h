// The work of VelkOpen on a local service, inside the call frame (a remote
// service's open is RemoteOpen's).
#pragma once

#include <cstdint>

#include "core/service_record.h"

namespace velk {

// Opens `path` on the service of `call` (found and begun by the frame) and
// stores the new handle through `handle`; returns the file's record length.
//
// The open takes HandleTableMutex (multithreaded mode) from the search for a
// free channel entry to the insertion of the file. A file already open in the
// process (the same device and inode, whatever path reaches it) shares its
// FileControl; otherwise the file is opened, its first 256 bytes tell its
// kind, and a keyed or indexed file gets a new FileControl at the end of the
// open-file list. Mode 0x08 then empties the file (its definition and
// directory stay). An open that fails before the handle number is stored
// leaves no entry in use, no new FileControl and no descriptor behind.
//
// Errors raised: 195 refused mode bits; 33 all 250 entries in use; 53 a
// password of 240 characters or more; 10 a path of 512 characters or more,
// an invalid path, a "[hvn]" or "[mysql]" path, a directory or any kind of
// file other than keyed or indexed, a non-zero record size; 17 a "[mysql]"
// path with a record size, a file shorter than 256 bytes, a corrupt header;
// 12 no such file; 0 the file is held exclusively or an exclusive open of a
// file already open (in this process or another); 13 mode 0x08 on a
// write-protected file, a file that can be neither read nor written; the
// errors of the clear of mode 0x08 (which leave the handle open); the C-runtime error of other open failures;
// those of the keyed and indexed open steps; 193 the mutexes.
int32_t OpenFileHandle(ServiceRecord& call, int* handle, const char* path, int16_t recordSize,
                       const char* password, int mode);

}  // namespace velk
