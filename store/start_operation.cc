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

  // Only a FileControl with a twin on the list can find blocks of its file
  // in another pool. A twin being listed while this runs counts as listed
  // just after it, as it would had this call taken the mutex first.
  if (file.listedTwins.load() == 0) return;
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
