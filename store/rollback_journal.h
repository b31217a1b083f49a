// The rollback journal of a keyed file: what makes every call atomic on disk.
//
// Before a call overwrites a byte of the file (or of one of its segment
// files) that was on disk at the file's last clean point, the original bytes
// go to the journal NAME.vkj beside the file; growth is recorded as the old
// length of the file. When the file is consistent on disk again, the journal
// is marked empty. Whoever takes the header lock next and finds the journal
// live rolls the file back first: a process killed inside a call leaves the
// file as it was before the call, never half-written.
//
// Clean points. A shared file is consistent at the start and the end of every
// call (EndCall writes everything before it gives up the header lock). A
// file held exclusively is consistent when nothing of it is dirty in the
// cache and its header is written: after a flush, an unlock, the close, or a
// call that leaves nothing dirty. Between two clean points every overwrite is
// journaled against the bytes of the earlier one.
//
// Journal file format (integers big-endian):
//   page 0, 4,096 bytes, read and written through a shared map:
//     0..7    magic "velkjrn1"
//     8..11   state: 0 empty, "LIVE" (0x4C495645) while a change is under way
//     12..15  sequence number of the change under way
//     16..19  CreationStamp of the file (header bytes 232..235)
//     20..27  device of the file, 28..35 its inode: a journal of another
//             file of the same name (erased and made again) is never applied
//   from 4,096: entries of the change under way, one after the other:
//     0..3    "JENT"
//     4..7    sequence number (entries of an earlier change are not read)
//     8..11   kind: 1 original bytes, 2 old length of the file
//     12..15  segment number (0 the main file, 1..123 segment files)
//     16..23  offset of the bytes (kind 1) / the old length (kind 2)
//     24..27  number of bytes that follow (kind 1), 0 for kind 2
//     28..31  checksum (FNV-1a, 32 bits) of bytes 0..27 and the bytes
//     32..    the original bytes
// An entry is written in full before the bytes it saves are overwritten, so
// a torn last entry (checksum wrong) saves bytes that were not yet touched:
// the roll-back stops at the first entry that does not check.
//
// State of a file's journal in this process:
//
//     empty --Record (first overwrite since the clean point)--> live
//     live  --Record--> live                   (each entry appended)
//     live  --Commit (clean point reached)--> empty
//     live  --RollBack (call failed, or found live by the next holder of
//             the header lock)--> empty        (file back at the clean point)
//
// Every state change happens under the file's header lock, so at most one
// process writes a journal at a time, and a live journal seen by a process
// that has just taken the lock belongs to a writer that died.
//
// Cost: the check made after each lock is a load from the shared map (no
// system call). A change costs, per region first overwritten, one read of the
// original bytes and one write of the entry, and one length query per file it
// writes. In durable mode (library option 7) the journal is synchronised
// after each entry and at the commit, and the file before the commit, so an
// acknowledged call also survives a power loss.
//
// A file whose journal cannot be made or opened for writing (a directory
// without write permission) is changed without one.
//
// Thread safety: used by the thread that owns the file, under its header lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velk::store {

struct FileControl;

class RollbackJournal {
 public:
  // Opens (or creates) the journal of `file` (path + ".vkj"). Returns null
  // when it cannot be opened at all; a journal that can only be read is
  // returned and can be checked but never written (Record is then a no-op
  // and RollBack raises 3).
  static std::shared_ptr<RollbackJournal> Open(const FileControl& file);
  ~RollbackJournal();
  RollbackJournal(const RollbackJournal&) = delete;
  RollbackJournal& operator=(const RollbackJournal&) = delete;

  // Whether a change is under way on disk (the state word says live).
  bool Live() const;

  // Saves what an overwrite of [offset, offset + length) of segment
  // `segment` (descriptor fd) would destroy: the original bytes of the part
  // below the file's length at the clean point that is not saved yet, and,
  // the first time a segment is written, its length. Errors: 3 and the
  // C-runtime errors when the journal cannot be written (the overwrite must
  // then not happen).
  void Record(FileControl& file, int segment, int fd, uint64_t offset, uint64_t length);

  // Marks the journal empty: the file is at a clean point. Durable mode
  // synchronises the file (and its segments) first and the journal after.
  void Commit(FileControl& file);

  // Writes every saved region back, cuts every file back to its recorded
  // length and marks the journal empty. Stops at the first entry that does
  // not check. A journal of another file (stamp or identity differ) is only
  // marked empty. Errors: 3 and the C-runtime errors of the writes.
  void RollBack(FileControl& file);

  // Forgets the change under way without applying it: for a clear, which
  // makes the file's old contents worthless.
  void Forget();

 private:
  RollbackJournal() = default;
  void Begin(const FileControl& file);
  void Append(const std::vector<uint8_t>& entry, FileControl& file);

  std::string path_;
  int fd_ = -1;
  bool writable_ = false;
  uint8_t* page_ = nullptr;  // the shared map of page 0
  uint32_t sequence_ = 0;
  uint64_t appendAt_ = 0;
  bool inChange_ = false;    // this process has a change under way
  struct SegmentState {
    uint64_t oldLength = 0;
    std::map<uint64_t, uint64_t> saved;  // start -> end of saved regions
  };
  std::map<int, SegmentState> segments_;
};

// The hooks the store calls. Both do nothing for a file without a journal.
// Before any overwrite of a keyed file's bytes:
void PrepareOverwrite(FileControl& file, int segment, int fd, uint64_t offset, uint64_t length);
// The segment number of a descriptor of `file` (0 for the main file).
int SegmentOfDescriptor(const FileControl& file, int fd);

}  // namespace velk::store
