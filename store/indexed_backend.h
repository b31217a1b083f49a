// The backend of a handle on a local indexed file: fixed-length records by
// record number (store/indexed_file.h). The calls that need keys, and the
// removes, keep the default refusal (13).
#pragma once

#include <memory>

#include "store/file_backend.h"

namespace velk::store {

std::unique_ptr<FileBackend> MakeIndexedBackend();

}  // namespace velk::store
