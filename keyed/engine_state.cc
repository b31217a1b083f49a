/*
 * Makes a file's engine state on first request; the unchecked downcast relies on engineState
 * holding a KeyedFileState.
 */
#include "keyed/engine_state.h"

#include <memory>

#include "store/file_control.h"

namespace velk::keyed {

KeyedFileState& FileStateOf(store::FileControl& file) {
  if (file.engineState == nullptr) file.engineState = std::make_shared<KeyedFileState>();
  return static_cast<KeyedFileState&>(*file.engineState);
}

}  // namespace velk::keyed
