// The open of an indexed file (type code 3): records of one fixed length,
// reached by record number.
#pragma once

#include "store/open_request.h"

namespace velk::store {

// Shares `request.shared` or builds a new FileControl (allocated with new;
// the caller puts it on the open-file list) from the header
// (CreateIndexedControl: descriptor, identity, fileType 3, recordLength,
// recordLimit, recordCount and the separator). Either way the handle's channel gets a
// zero-filled record buffer of recordLength bytes, record size recordLength,
// current record 0 at offset 512, and becomes the file's current channel.
// Failure (33 out of memory; the C-runtime error when the descriptor's
// status cannot be read): a new FileControl is destroyed, its descriptor
// closed, and the channel is left without buffers.
FileControl& OpenIndexedFile(OpenRequest& request);

}  // namespace velk::store
