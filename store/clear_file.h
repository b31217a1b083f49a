// Emptying an open local file (open with the clear bit, and the purge call)
// while keeping what defines it: the header's geometry and key descriptors
// and, for a keyed file, every directory record (key names, password entry,
// data dictionary).
#pragma once

namespace velk::store {

struct Channel;
struct FileControl;
struct WakeSignal;

// A file is purged only while it is held for exclusive use (VelkFileLock or
// the exclusive bit of VelkOpen): error 82 otherwise.
void CheckPurgeAllowed(const FileControl& file);

// Empties an open keyed file: no records, no keys, no blocks but (map-based
// files) the first space map; EndOfFile 512. Every directory record is read
// first and put back at its position afterwards. With library option 2 the
// file on disk is then cut back to its header and the blocks the clear
// wrote, once they are all written (so that the clear stays one change of
// the file's journal, put back whole when the process dies inside it). The
// caller holds the file exclusively. The cached blocks of
// the file are dropped without being written, the segment files closed. Ends
// by writing every dirty block of the process (FlushAllBlocks, `turn` as
// there) and releasing the header lock. The caller resets the handles' key
// positions. Errors: those of BeginUpdate, ReadDirectory, PutDirectoryRecord,
// AllocateBlock and FlushAllBlocks (a cut that fails after the clear is
// written leaves the space, not an error).
void ClearKeyedFile(FileControl& file, WakeSignal* turn);

// Empties an open indexed file: RecordCount 0 and, without a record limit,
// a file of just its 256-byte header; with a limit, the
// limit's records are zero-filled again. `channel` (may be null) goes back
// to record 0. The header is written before the records go, so a process
// killed inside the clear leaves a file that counts no records (with a
// limit, some of the old records may still read until they are written).
// Errors: 2 when the header cannot be read in full; 16 when the zero fill
// fails; the C-runtime error when the file cannot be cut or the header
// written.
void ClearIndexedFile(FileControl& file, Channel* channel);

}  // namespace velk::store
