// The keyed-file list: every FileControl of an open keyed file in the
// process, newest first, linked through nextKeyedFile. Used to flush the
// blocks of all files and to reconcile two FileControls of one file.
//
// Thread safety: the list is changed and walked only under its mutex
// (KeyedFileListLock). The mutex is not recursive: a function that holds it
// must not call another function of this header.
#pragma once

#include <mutex>

namespace velk::store {

struct FileControl;

// Puts `file` at the head of the list. The file must not be on it already.
void AddKeyedFile(FileControl& file);
// Takes `file` off the list; a file that is not on it is left alone.
void RemoveKeyedFile(FileControl& file);

// The list's mutex and head, for walks: hold the lock while following
// nextKeyedFile from KeyedFileListHead().
std::unique_lock<std::mutex> KeyedFileListLock();
FileControl* KeyedFileListHead();

}  // namespace velk::store
