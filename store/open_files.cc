/*
 * Keeps the open files in a singly linked list, walked through a pointer to each link so that the
 * head needs no special case.
 */
#include "store/open_files.h"

namespace velk::store {
namespace {

FileControl* firstOpenFile = nullptr;

}  // namespace

FileControl* FirstOpenFile() { return firstOpenFile; }

void AppendOpenFile(FileControl* file) {
  // The file must not be listed already: clearing its link would drop the files behind it and
  // leave it linked to itself.
  file->nextOpenFile = nullptr;
  FileControl** link = &firstOpenFile;
  while (*link != nullptr) link = &(*link)->nextOpenFile;
  *link = file;
}

void UnlinkOpenFile(FileControl* file) {
  for (FileControl** link = &firstOpenFile; *link != nullptr; link = &(*link)->nextOpenFile) {
    if (*link == file) {
      *link = file->nextOpenFile;
      file->nextOpenFile = nullptr;
      return;
    }
  }
}

}  // namespace velk::store
