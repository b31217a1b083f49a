// The open-file list: every FileControl open in the process, local or
// remote, in the order opened, linked through FileControl::nextOpenFile.
//
// Ownership: a FileControl on the list is allocated with `new` and owned by
// the list; the close of its last handle unlinks and deletes it.
// Thread safety: in multithreaded mode the list is read and changed only
// while HandleTableMutex is held (the core's open, close, erase, file
// creation and service destruction hold it); the keyed-file list of the
// store has its own mutex, OpenListMutex.
#pragma once

#include "store/file_control.h"

namespace velk::store {

// First file of the list, or null.
FileControl* FirstOpenFile();

// Appends `file` at the end of the list.
void AppendOpenFile(FileControl* file);

// Takes `file` off the list; a file not on the list is ignored.
void UnlinkOpenFile(FileControl* file);

inline bool AnyFileOpen() { return FirstOpenFile() != nullptr; }

}  // namespace velk::store
