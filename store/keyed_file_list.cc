#include "store/keyed_file_list.h"

#include "store/file_control.h"

namespace velk::store {
namespace {

std::mutex& ListMutex() {
  static std::mutex mutex;
  return mutex;
}

FileControl* head = nullptr;

}  // namespace

void AddKeyedFile(FileControl& file) {
  std::lock_guard<std::mutex> lock(ListMutex());
  file.nextKeyedFile = head;
  head = &file;
}

void RemoveKeyedFile(FileControl& file) {
  std::lock_guard<std::mutex> lock(ListMutex());
  for (FileControl** link = &head; *link != nullptr; link = &(*link)->nextKeyedFile) {
    if (*link == &file) {
      *link = file.nextKeyedFile;
      file.nextKeyedFile = nullptr;
      return;
    }
  }
}

std::unique_lock<std::mutex> KeyedFileListLock() { return std::unique_lock<std::mutex>(ListMutex()); }
FileControl* KeyedFileListHead() { return head; }

}  // namespace velk::store
