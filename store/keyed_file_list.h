// The keyed-file list: every FileControl of an open keyed file in the
// process, newest first, linked through nextKeyedFile. Used to flush the
// blocks of all files and to reconcile two FileControls of one file; Add
// and Remove keep each listed file's count of such twins (listedTwins).
//
// Thread safety: in multithreaded mode the list is changed and walked only
// under OpenListMutex (library_settings.h). Add and Remove take it
// themselves; a walk holds LibraryLock(OpenListMutex()) while it follows
// nextKeyedFile from KeyedFileListHead(). The mutex is not recursive: a walk
// must not call Add or Remove.
#pragma once

namespace velk::store {

struct FileControl;

// Puts `file` at the head of the list. The file must not be on it already.
// Errors: 193 when the mutex cannot be taken.
void AddKeyedFile(FileControl& file);
// Takes `file` off the list; a file that is not on it is left alone.
void RemoveKeyedFile(FileControl& file);

// The newest file of the list, or null (read under the walk's lock).
FileControl* KeyedFileListHead();

}  // namespace velk::store
