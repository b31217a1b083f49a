#include "keyed/start_operation.h"

#include "keyed/engine_call.h"
#include "store/block_cache.h"
#include "store/file_control.h"
#include "store/keyed_file_list.h"
#include "store/library_settings.h"

namespace velk::keyed {

void StartOperation(EngineCall& call) {
  store::FileControl& file = call.file;
  ++file.generation;
  file.blocksDirty = false;
  file.headerDirty = false;
  file.loadedImage = nullptr;
  file.loadedData = nullptr;
  file.loadedAddress = 0xFFFFFFFF;
  call.path().depth = 0;

  store::LibraryLock lock(store::OpenListMutex());
  for (store::FileControl* other = store::KeyedFileListHead(); other != nullptr;
       other = other->nextKeyedFile) {
    if (other == &file || other->stamp != file.stamp) continue;
    store::DropFileBlocks(*other);
  }
}

}  // namespace velk::keyed
