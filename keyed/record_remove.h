// Removing one record of a local keyed file with all its keys.
#pragma once

#include "keyed/engine_call.h"

namespace velk::keyed {

// Removes the record the call names, by the call's mode:
//  - key mode: the record with the caller's key (searchKey) in key 0, found
//    exactly; refused (32) when key 0 allows duplicates;
//  - index mode: the record whose record number is recordIndex, which must
//    be live;
//  - ordinal mode: the recordNumber-th entry (1 = first) of key keyNumber
//    (-1: the handle's current key); refused (11) on key 0 with duplicates;
//  - no mode: the handle's current record.
// The record is loaded and locked first (lock options of the call; a record
// locked by another handle or process is error 0), so every failure up to
// here leaves the file unchanged. Then its entry goes from every key tree,
// the image and its continuation pieces are freed and RecordCount drops by 1.
// The record's key 0 entry in a file whose key 0 allows duplicates is the
// entry of the record's value whose pointer names the record.
//
// Afterwards the handle has no current record; its position in the key used
// is the removed entry's value (so a sequential read goes on with the next
// entry); its record lock is released and the at-end flag cleared.
// Errors: 11 (no such record, no current record, an index naming no live
// record, an ordinal on key 0 with duplicates), 2 (an ordinal beyond the last
// entry), 32, 46 (a key longer than key 0), 80 (a key the file does not
// have), 110, and those of LoadRecord, FreeRecord and block I/O.
void RemoveRecord(EngineCall& call);

}  // namespace velk::keyed
