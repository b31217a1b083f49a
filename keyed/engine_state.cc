#include "keyed/engine_state.h"

#include <memory>

#include "store/file_control.h"

namespace velk::keyed {

KeyedFileState& FileStateOf(store::FileControl& file) {
  if (file.keyedState == nullptr) file.keyedState = std::make_shared<KeyedFileState>();
  return static_cast<KeyedFileState&>(*file.keyedState);
}

}  // namespace velk::keyed
