// Writing one record of a local keyed file with all its keys.
#pragma once

#include "keyed/engine_call.h"

namespace velk::keyed {

struct WriteRequest {
  bool insertOnly = false;        // an existing record with the same key 0 is error 11
  bool carryOver = false;         // ExtraFlags bit 7 may carry old fields over (writes by index)
  bool keyInDataAllowed = false;  // service option 0: a key given for a file whose key 0 is in the data
};

// Writes the record that the handle's record buffer holds (Channel
// recordImage: data at K + 3, imageLength = K + 3 + data length; the data at
// most RL bytes), inserting it or replacing the record with the same key 0.
//
// Which record: the call's mode decides key 0's value.
//  - index mode (recordIndex a record number): that record, which must be
//    live (11); it is rewritten with the new data, keeping its outside key;
//  - key mode (the caller's key in searchKey): for a file with an outside key
//    (K > 0) the key becomes the record's outside key (a key longer than key
//    0's key size: 46); for a file whose key 0 lies in the data the key is
//    refused (13) unless `keyInDataAllowed`, and the write goes on without a
//    mode;
//  - no mode: key 0 as the record builds it; with an outside key, the
//    handle's position in key 0 gives it (none: 11).
// With key 0 allowing duplicates, a write inserts a new record whose key 0
// carries the next sequence number, except a write by index and the rewrite
// of the handle's current record while the handle holds its lock and the new
// data keeps its key 0; such a rewrite keeps the record's own entry.
//
// Before anything is stored the write checks, and fails with the file
// unchanged (the handle's record lock released): an existing record for an
// insert-only write (11); automatically numbered segments (auto_number.h:
// 46, 26, 2, 1, 11); a unique alternate key that another record has (11); a
// new key 0 of a rewrite that another record has (11); room for the record
// and every key block it may need (16); long data in a file that cannot hold
// long records (1).
//
// Then it frees the old continuation pieces, stores the pending long data
// (the handle's string chain) as new pieces, stores or rewrites the image and
// brings every key up to date: changed entries are deleted and inserted,
// unchanged ones are left alone. An insert adds 1 to RecordCount and, unless
// the record brought its own number, to the automatic-numbering counter.
// The handle's current record becomes the record written and its positions
// its keys; its record lock is released; the at-end flag is cleared.
//
// Errors also: those of LoadRecord, the record store, key searches,
// insertion and deletion, and block I/O. A failure after storing began
// leaves the changes made so far in dirty blocks.
void WriteRecord(EngineCall& call, const WriteRequest& request);

}  // namespace velk::keyed
