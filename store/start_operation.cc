#include "store/start_operation.h"

#include "store/block_cache.h"
#include "store/file_control.h"
#include "store/keyed_file_list.h"
#include "store/library_settings.h"

namespace velk::store {

void StartOperation(FileControl& file) {
  ++file.generation;
  file.blocksDirty = false;
  file.headerDirty = false;
  file.loadedImage = nullptr;
  file.loadedAddress = 0xFFFFFFFF;

  LibraryLock lock(OpenListMutex());
  for (FileControl* other = KeyedFileListHead(); other != nullptr; other = other->nextKeyedFile) {
    // The same file by its stamp, and on disk: files of equal stamps (a
    // copy, two files made in the same second) are other files, whose pools
    // belong to other calls.
    if (other == &file || other->stamp != file.stamp) continue;
    if (other->device != file.device || other->inode != file.inode) continue;
    for (auto& b : other->pool) {
      if (b->owner < 0) continue;
      if (b->dirty) WriteBackBlock(*other, *b);
      b->owner = kOwnerEmpty;
    }
  }
}

}  // namespace velk::store
