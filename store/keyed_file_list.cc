#include "store/keyed_file_list.h"

#include "store/file_control.h"
#include "store/library_settings.h"

namespace velk::store {
namespace {

FileControl* head = nullptr;

bool SameIdentity(const FileControl& one, const FileControl& other) {
  return one.device == other.device && one.inode == other.inode;
}

// Adds `change` to the twin count of `file` and of every other listed
// FileControl of its identity. Called under OpenListMutex.
void CountTwins(FileControl& file, int32_t change) {
  for (FileControl* other = head; other != nullptr; other = other->nextKeyedFile) {
    if (other == &file || !SameIdentity(*other, file)) continue;
    other->listedTwins.fetch_add(change);
    file.listedTwins.fetch_add(change);
  }
}

}  // namespace

void AddKeyedFile(FileControl& file) {
  LibraryLock lock(OpenListMutex());
  CountTwins(file, 1);
  file.nextKeyedFile = head;
  head = &file;
}

void RemoveKeyedFile(FileControl& file) {
  LibraryLock lock(OpenListMutex());
  for (FileControl** link = &head; *link != nullptr; link = &(*link)->nextKeyedFile) {
    if (*link == &file) {
      *link = file.nextKeyedFile;
      file.nextKeyedFile = nullptr;
      CountTwins(file, -1);
      return;
    }
  }
}

FileControl* KeyedFileListHead() { return head; }

}  // namespace velk::store
