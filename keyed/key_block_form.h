// The memory form of a keyed file's blocks: a key block (type 0xFE) keeps its
// entry count, disk bytes 4..5, in BlockBuffer::entryCount, and byte 4 of its
// image is 0, so that bytes 1..4 read as the block's address like those of
// every other block. Write-back puts both bytes back. A key block whose byte
// 4 is not 0 on disk marks the file as of the extended format
// (kFlagExtendedFormat). Other blocks are kept as on disk.
#pragma once

#include "store/block_buffer.h"

namespace velk::keyed {

// The form every keyed FileControl carries as its blockForm; set by the open
// and the creation of a keyed file before any block is read. Stateless.
const store::BlockImageForm& KeyBlockForm();

}  // namespace velk::keyed
