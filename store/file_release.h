// Giving back what an open built when the open cannot finish: a handle's
// buffers and a whole FileControl. (The close of a keyed file's last handle
// is ReleaseKeyedFile, file_open.h.)
#pragma once

namespace velk::store {

struct Channel;
struct FileControl;

// Frees a handle's engine buffers: the key position table with its key
// values and the record image buffers (the one record buffer of an indexed
// file). The indexed close of a handle is this alone.
void FreeChannelBuffers(Channel& channel) noexcept;

// Destroys a FileControl that an open built but could not finish (not on
// the open-file list; handleCount 0): the keyed release (ReleaseKeyedFile,
// which also takes it off the keyed-file list) or the indexed one for
// `channel`, the descriptor closed, then the FileControl deleted (it must
// have been allocated with new). Failures are ignored: the error that ended
// the open is the one that counts.
void DestroyFileControl(FileControl* file, Channel& channel) noexcept;

}  // namespace velk::store
