// The open of a keyed file (type code 2): the first open of a file in the
// process builds its FileControl from the header; later opens share it. Both
// set up the handle's channel.
#pragma once

#include "store/open_request.h"

namespace velk::store {
struct Channel;
struct FileControl;
}  // namespace velk::store

namespace velk::keyed {

// Opens the keyed file of `request` and returns its FileControl: the shared
// one, or a new one (allocated with new, not yet on the open-file list; the
// caller appends it and counts its first handle) holding the header copy, the
// geometry, the key tables, the block pool, the descriptor and the directory
// lists, and put on the keyed-file list. A file with a directory leaves the
// open holding its header lock (the end of the call releases it). Either way the handle's channel is set up
// (SetUpKeyedHandle) and becomes the file's current channel.
//
// Errors of a first open, after which the descriptor is closed and nothing
// of the new FileControl is left:
//   3    the header's second part (FileFlags bit 1) could not be read in full
//        in 102 attempts 50 ms apart;
//   17   a header no creation could have written (block size code outside
//        0..62, negative record or key length, key length above 127, no key
//        0, a key longer than 255 bytes), and key descriptor items no
//        creation writes (keyed/key_definition_check.h);
//   116, 117  descriptor items that contradict each other or the record length;
//   111, 114 and the other errors of a malformed directory (LoadDirectory);
//   61   a password entry whose check value does not match the file;
//   53   a wrong or missing password (store/password_entry.h);
//   33   out of memory; 193 when the keyed-file list's mutex cannot be taken;
//   the C-runtime error when the descriptor's status or length cannot be read.
// A shared open fails for a wrong or missing password (53) and for lack of
// memory (33); the channel is then left without buffers.
store::FileControl& OpenKeyedFile(store::OpenRequest& request);

// Sets up a handle of a keyed file: the store's channel set-up (three
// zero-filled record image buffers of recordImageSize bytes, the stored
// record size, the file's current channel) and the handle's key position
// table, every key value before the first entry, with the key value buffers.
// Sets the file's lastKey. Errors: 33; 120 when the file has no key tables.
void SetUpKeyedHandle(store::FileControl& file, store::Channel& channel);

}  // namespace velk::keyed
