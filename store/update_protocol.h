// The header lock of a keyed file and the update protocol.
//
// The header lock (1 byte at lockBase OR 0x100, exclusive, waiting)
// serialises the work of processes on one keyed file. Taking it reloads
// header bytes 8..255; the header's UpdateCount then tells whether another
// process changed the file since this one last looked (seenUpdateCount), in
// which case every cached block of the file is dropped.
//
//   lock not held --BeginUpdate/LockHeader--> held (flags bit 3)
//   held --EndCall (file not held exclusively), FlushAllBlocks, close,
//          clear, file unlock: UnlockHeader--> not held
//
// A file that is shared gives up its header lock at the end of every call
// (EndCall): its dirty blocks and changed header are on disk and no other
// process waits longer than one call of this one. A file held exclusively
// (exclusive open or file lock; flags bit 2 or 7) keeps the lock and its
// dirty blocks until a flush, an eviction or the close.
//
// Every function here works on a keyed FileControl owned by the calling thread.
#pragma once

#include <cstdint>

namespace velk::store {

struct FileControl;

// Takes the header lock (waiting) and reloads header bytes 8..255, unless
// held. Errors: 15 (lock call failed); 3, or the C-runtime error, when the
// reload is short (the lock is released again).
void LockHeader(FileControl& file);

// Writes header bytes 8..255 when marked (flags bit 6) and releases the
// header lock when held. Errors: 3 or the C-runtime error for a short write
// (the lock is released all the same), 15.
void UnlockHeader(FileControl& file);

// Starts an operation that reads or changes blocks: takes the header lock if
// not held, refreshes recordCount, autoIncrement and (when SegmentCount
// changed) segmentSize, and drops the file's cached blocks when another
// process has changed the file. Errors: those of LockHeader and of writing
// back a dirty block.
void BeginUpdate(FileControl& file);

// Ends an operation: releases the channel's string chain and operation lock
// and, when the operation changed a block or a header field, counts the
// change (UpdateCount + 1, UpdateCheck, AutoIncrement) and marks the header
// for writing. The change flags are cleared once counted, so a second
// EndUpdate of the same operation counts nothing. Every 30,000 updates of
// files not held exclusively, all dirty blocks are flushed. Leaves the header
// lock held.
// Errors: 15 (operation lock release), those of FlushAllBlocks.
void EndUpdate(FileControl& file);

// Ends an exported call that touched `file`. For a keyed file that is not
// held exclusively: counts an update still open, writes back every dirty
// block (they stay cached and are trusted again after the next BeginUpdate
// finds UpdateCount unchanged), writes the changed header and releases the
// header lock. Nothing for a file held exclusively or an indexed file. The
// lock is released even when a write fails; the first error is raised
// (8, 3, 104, C-runtime errors, 15).
//
// `failed`: the call is ending with an error. When it changed the file, its
// changes are dropped instead: the cache forgets them, the file on disk is
// rolled back to its clean point (store/rollback_journal.h) and the header
// lock is given up. For a file held exclusively the clean point can lie
// before earlier calls whose changes were still cached; those are lost
// with it, as a kill would lose them.
void EndCall(FileControl& file, bool failed = false);

// For a keyed file held exclusively: writes back its dirty blocks and its
// marked header now and, when nothing is left in memory, makes that a clean
// point of its journal; the header lock and the cache stay. Nothing for any
// other file. Errors: those of writing a block or the header.
void WriteBackHeldFile(FileControl& file);

// Brackets an operation: BeginUpdate on construction; End() runs EndUpdate
// on the normal path. When the scope is left without End() (an error is
// passing), the destructor runs EndUpdate, ignoring its own failures so the
// first error goes on.
class UpdateGuard {
 public:
  explicit UpdateGuard(FileControl& file);
  ~UpdateGuard();
  UpdateGuard(const UpdateGuard&) = delete;
  UpdateGuard& operator=(const UpdateGuard&) = delete;
  void End();

 private:
  FileControl& file_;
  bool ended_ = false;
};

}  // namespace velk::store
