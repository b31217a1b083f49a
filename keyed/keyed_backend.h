// The backend of a handle on a local keyed file: every handle-level call
// goes to the keyed engine (keyed/record_access.h).
#pragma once

#include <memory>

#include "store/file_backend.h"

namespace velk::keyed {

std::unique_ptr<store::FileBackend> MakeKeyedBackend();

}  // namespace velk::keyed
