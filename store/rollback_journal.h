// The rollback journal of a keyed or indexed file: what makes every call
// atomic on disk.
//
// Before a call overwrites a byte of the file (or of one of its segment
// files) that was on disk at the file's last clean point, the original bytes
// go to the journal NAME.vkj beside the file. Growth needs no saving: the
// header's EndOfFile as of the clean point is saved with the header, and
// what lies beyond it is unreferenced once that header is back (as the
// space a new file reserves is). When the file is consistent on disk again,
// the journal is marked empty. Whoever takes the header lock next and finds the journal
// live rolls the file back first: a process killed inside a call leaves the
// file as it was before the call, never half-written.
//
// Clean points. A shared file is consistent at the start and the end of every
// call (EndCall writes everything before it gives up the header lock). A
// file held exclusively is consistent when nothing of it is dirty in the
// cache and its header is written: after a flush, an unlock, the close, or a
// call that leaves nothing dirty. Between two clean points every overwrite is
// journaled against the bytes of the earlier one. An indexed file caches
// nothing: it is consistent at the start and the end of every write.
//
// Journal file format (integers big-endian):
//   page 0, 4,096 bytes, read and written through a shared map (which goes
//   on over the first 256 KiB of entries, whose space is reserved):
//     0..7    magic "velkjrn1"
//     8..11   state: 0 empty, "LIVE" (0x4C495645) while a change is under way
//     12..15  sequence number of the change under way
//     16..19  CreationStamp of the file (header bytes 232..235)
//     20..27  device of the file, 28..35 its inode: a journal of another
//             file of the same name (erased and made again) is never applied
//   from 4,096: entries of the change under way, one after the other:
//     0..3    "JENT"
//     4..7    sequence number (entries of an earlier change are not read)
//     8..11   kind: 1 original bytes; 2 the file's length when the change
//             began (indexed files, whose length is part of their
//             contents; no bytes follow, and a roll-back cuts the file
//             back to it after restoring the bytes)
//     12..15  segment number (0 the main file, 1..123 segment files)
//     16..23  offset of the bytes in that file
//     24..27  number of bytes that follow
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
// Every state change happens under the file's header lock (for an indexed
// file its header region, which every write takes), so at most one process
// writes a journal at a time, and a live journal seen by a process that has
// just taken the lock belongs to a writer that died.
//
// Cost: the check made after each lock is a load from the shared map (no
// system call). Only the bytes an overwrite changes are saved: a block's
// original comes from the copy the cache keeps of its disk image, and the
// header's from the copy made when it was last read or written, so neither is
// read again; only the record slots of fixed-record files are read before
// they are overwritten. The end of a call on a shared file saves everything
// it is about to write in one write of the journal. In durable mode (library option 7) the journal is synchronised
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
  // `segment` (descriptor fd) would destroy: the original bytes not saved
  // yet, of the part below the clean point's EndOfFile. With `now` (the
  // bytes about to be written) and `original` (the bytes on disk), only the
  // bytes that differ are saved and nothing is read; without them the
  // region is read and saved whole. Error 8 when the journal cannot be
  // written (the overwrite must then not happen).
  void Record(FileControl& file, int segment, int fd, uint64_t offset, uint64_t length,
              const uint8_t* now = nullptr, const uint8_t* original = nullptr);
  // Starts a change now, before anything is written: for an indexed file,
  // whose length the change saves first, so that a roll-back cuts away
  // whatever the change appends. Nothing for a journal that cannot be
  // written or a change already under way. Error 8 as for Record.
  void BeginChange(FileControl& file);
  // The header bytes 8..255 about to be written, against those on disk.
  void RecordHeader(FileControl& file);
  // The header as it is on disk now (just read or written).
  void NoteHeader(const uint8_t* header256);

  // While held, entries are gathered in memory; Release writes them in one
  // go. Nothing may be overwritten in between.
  void Hold() { held_ = true; }
  void Release(FileControl& file);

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
  void Append(int segment, uint64_t offset, const uint8_t* bytes, size_t length, uint32_t kind = 1);
  void Flush();
  void SaveRange(FileControl& file, int segment, int fd, uint64_t from, uint64_t to, const uint8_t* original,
                 uint64_t originalOffset);

  std::string path_;
  int fd_ = -1;
  bool writable_ = false;
  uint8_t* page_ = nullptr;  // the shared map of page 0 and the first entries
  size_t mapped_ = 0;
  uint32_t sequence_ = 0;
  uint64_t appendAt_ = 0;
  bool inChange_ = false;    // this process has a change under way
  bool held_ = false;
  std::vector<uint8_t> pending_;  // entries not written yet
  uint64_t boundary_ = 0;         // main-file bytes from here need no saving
  uint8_t diskHeader_[256] = {};
  std::map<int, std::map<uint64_t, uint64_t>> saved_;  // per segment: start -> end
};

// The hooks the store calls. They do nothing for a file without a journal.
// Before any overwrite of a keyed file's bytes:
void PrepareOverwrite(FileControl& file, int segment, int fd, uint64_t offset, uint64_t length);
// Before a block's write-back, its image in disk form in `b.data`:
struct BlockBuffer;
// With `ahead`, the write is about to come as part of a batch (Hold): the
// buffer is marked so that the write itself saves nothing more.
void JournalBlockWrite(FileControl& file, BlockBuffer& b, bool ahead = false);
// The segment number of a descriptor of `file` (0 for the main file).
int SegmentOfDescriptor(const FileControl& file, int fd);

}  // namespace velk::store
