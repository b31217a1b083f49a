// Record I/O and positioning on an indexed file: records of one fixed length
// (`recordLength`) addressed by record number from 0, record n at file offset
// 512 + n x recordLength (indexed_header in file_header.h).
//
// Per handle (Channel): `currentIndex` is the current record number and
// `byteOffset` its file offset (512 + currentIndex x recordLength after every
// operation); `recordImage` is the record buffer (recordLength bytes) and
// `imageLength` the number of bytes it holds for a write. Per file: the
// record limit (`recordLimit`, 0 = none) and `recordCount`, the highest
// record number written + 1 as last seen by this process.
//
// Record locks are range locks on exactly the bytes of the record
// (ReadLocked / WriteLocked, locked_io.h) and never wait. Writes serialise
// between processes on the indexed header region (246 bytes at lockBase OR
// 10, waiting), so that appenders in several processes all see the final
// RecordCount, and so that one writer at a time uses the file's rollback
// journal (store/rollback_journal.h): each write is one change of it, so a
// process killed inside a write leaves the file as it was before the write,
// never a record half-written or a count that names a record not there.
// Without a journal only writes that extend the file take the region.
//
// Every function works on a FileControl of an indexed file and one of its
// channels, both owned by the calling thread for the call.
#pragma once

#include <cstdint>

#include "base/or_miss.h"
#include "store/call_options.h"

namespace velk::store {

struct Channel;
struct FileControl;

// Puts back a write that a process killed inside it left half done (the
// file's journal is live): under the header region, the journal's saved
// bytes go back, the file is cut back to its length before that write, and
// the header is read again. Reads and writes do this themselves; an open
// calls it once. Costs a load from the journal's map when the journal is
// empty. Errors: 3 (a journal this process cannot write), C-runtime errors.
void RecoverIndexedFile(FileControl& file);

// Reads the record at the current record number into the channel's record
// buffer, under the record-lock rules of `options` (bit 0: without lock;
// bit 1: release the previous lock and lock this record). Returns the byte
// count (always recordLength). A record number at or beyond recordCount that
// can be read was written by another process: recordCount follows it. A read
// that leaves the record locked stays on it, so that a following write
// replaces it; otherwise the handle moves on to the next record.
// Misses: 2 (no whole record at that number: beyond the end of the file, a
// short record, or a record number whose offset does not fit 32 bits).
// Errors: 0 (locked by another handle or process), 15, C-runtime errors.
OrMiss<int32_t> ReadIndexed(FileControl& file, Channel& channel, const CallOptions& options);

// Writes the channel's record buffer (imageLength bytes, zero-filled up to
// recordLength) at the current record number and moves on to the next
// record; the buffer is then empty. A record number beyond recordCount grows
// the file first: under the indexed header region the records between the
// file's RecordCount and this one are written as zeros and RecordCount is
// raised past this record, before the record itself is written, so that a
// record another process has just written in the gap is never overwritten.
// With a record limit, a record number at or beyond it is refused unless
// library option 0 is on (its default).
// Errors: 2 (beyond the record limit; the header cannot be read or written
// while growing, the region then released; an offset that does not fit 32
// bits), 16 (short write, also of the zero records), 0 (the record is locked
// by another handle or process), 15, C-runtime errors.
void WriteIndexed(FileControl& file, Channel& channel);

// Makes `number` current (number - 1 when `oneBased`). A record number at or
// beyond the record limit, when there is one, is the miss 2, and so is a
// number that is negative after the adjustment; the position then stays as
// it was.
OrMiss<void> SeekIndexed(FileControl& file, Channel& channel, int64_t number, bool oneBased);

// The current record number, after checking that it lies inside the file: below
// the record limit when there is one, else below recordCount. The miss 2
// otherwise.
OrMiss<int32_t> CheckIndexedPosition(const FileControl& file, const Channel& channel);

}  // namespace velk::store
