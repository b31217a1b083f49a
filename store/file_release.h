// Giving back what an open built: a handle's buffers, a keyed file's shared
// state when its last handle closes, and a whole FileControl whose first open
// failed.
//
// Every function here works on a FileControl that the calling thread owns.
#pragma once

namespace velk::store {

struct Channel;
struct FileControl;

// The keyed close of one handle, after the caller has counted the handle off
// (handleCount already decremented). When it was the last handle
// (handleCount 0): generation + 1, every dirty block of the file written back
// and every buffer of the file emptied, the header written when marked and
// the header lock released, the pool freed, segment files 1..123 closed, the
// directory state dropped and the file taken off the keyed-file list. In
// every case the handle's key value area and record image buffers are freed.
// The main descriptor stays open: it is the caller's to close.
//
// Every step runs even when an earlier one fails, so that no freed file is
// left on the keyed-file list; the first error is raised at the end (8,
// 3, 104, 15, C-runtime errors of the write-back and header write).
void ReleaseKeyedFile(FileControl& file, Channel& channel);

// Frees a handle's engine buffers: the key position table with its key
// values and the record image buffers (the one record buffer of an indexed
// file). The indexed close of a handle is this alone.
void FreeChannelBuffers(Channel& channel) noexcept;

// Destroys a FileControl that an open built but could not finish (not on
// the open-file list; handleCount 0): the keyed or indexed release for
// `channel`, the descriptor closed, then the FileControl deleted (it must
// have been allocated with new). Failures are ignored: the error that ended
// the open is the one that counts.
void DestroyFileControl(FileControl* file, Channel& channel) noexcept;

}  // namespace velk::store
