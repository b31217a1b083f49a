#include "store/keyed_file_list.h"

#include "store/file_control.h"
#include "store/library_settings.h"

namespace velk::store {
namespace {

FileControl* head = nullptr;

}  // namespace

void AddKeyedFile(FileControl& file) {
  LibraryLock lock(OpenListMutex());
  file.nextKeyedFile = head;
  head = &file;
}

void RemoveKeyedFile(FileControl& file) {
  LibraryLock lock(OpenListMutex());
  for (FileControl** link = &head; *link != nullptr; link = &(*link)->nextKeyedFile) {
    if (*link == &file) {
      *link = file.nextKeyedFile;
      file.nextKeyedFile = nullptr;
      return;
    }
  }
}

FileControl* KeyedFileListHead() { return head; }

}  // namespace velk::store
