// Reading records and keys of a local keyed file: the read step with its
// position updates, the key kinds of the key call, the record number and
// ordinal of the record a call locates, and moving along the current key.
//
// Every function here is one engine call: it begins with StartOperation and
// brackets its work with BeginUpdate / EndUpdate (an error passing through,
// or a miss handed back, ends the update), except KeyOfRecord's "current"
// kind, which reads only the handle's positions.
//
// Not found (11) and end of file (2, at either end of a key) are handed back
// as misses (base/or_miss.h), with the handle left exactly as a raise of
// that number would leave it; every other failure is raised.
//
// The at-end flag (Channel kChannelPastEnd) is set only by ExecuteDirection
// running off the start of the key; while it is set, a sequential read or key
// call fails with 2 and a read in a locating mode clears it.
#pragma once

#include <cstdint>
#include <vector>

#include "base/or_miss.h"
#include "keyed/engine_call.h"
#include "keyed/record_load.h"

namespace velk::keyed {

// Reads the record the call locates (LocateRecord in the handle's current
// key; a call key number 0..15 becomes the current key first) and moves the
// handle to it: currentRecord, the current key's position to the entry
// found, and every other key's position to the key built from the record.
// The data is in the handle's record buffer (valid until the handle's next
// read or write) or, for a long record, in memory of the running call.
//
// A keyed read that finds nothing moves the searched key's position to the
// search key and clears currentRecord, unless the verb is find; then the
// miss 11. At the end of the key: the miss 2. The handle's record lock is
// released on both, except for a record number (index mode) that names no
// record, which leaves the lock and the positions alone. Errors: 46, 80, the
// failures of LoadRecord, and those of the tree operations and block reads.
OrMiss<RecordData> ReadRecord(EngineCall& call);

// The key kinds of the key call, numbered as the call numbers them.
enum class KeyKind : int {
  kFirst = 0,     // the lowest key
  kCurrent = 1,   // the handle's position, without reading the file
  kLocated = 2,   // the entry the call locates (sequential: the next one)
  kPrevious = 3,  // the entry before the handle's position
  kTwoAhead = 4,  // two entries past the position; one while a lock is held
  kLast = 5,      // the highest key
};

// The key of that kind in the caller's form (ReturnKey). Moves no position.
// Misses: 2 at either end, an empty key, or with the at-end flag (kinds 1 to
// 4 without a locating mode); 11 for kind 1 before the first read; those of
// LocateRecord. Errors: 80 for a key the file does not have.
OrMiss<std::vector<uint8_t>> KeyOfRecord(EngineCall& call, KeyKind kind);

// The record number (RecordNumberOf) of the record the call locates, without
// reading it; key number kStorageOrder walks the records as stored. Misses:
// 2 with the at-end flag in no locating mode; the non-zero results of
// LocateRecord. Errors: 13 for a keys-only file.
OrMiss<int64_t> RecordNumberOfLocated(EngineCall& call);

// The 0-based ordinal, in key order, of the entry the call locates. Misses:
// as RecordNumberOfLocated, and 2 for an empty key.
OrMiss<int64_t> OrdinalOfLocated(EngineCall& call);

// Moves the handle count - 1 entries along its current key (StepEntries) and
// rebuilds the other keys' positions from the image the file's latest read
// loaded (or from the handle's found record). Running off either end puts
// every position at the end mark (count > 0) or before the first entry
// (count <= 0, which also sets the at-end flag unless the step stopped one
// short of the start).
void ExecuteDirection(EngineCall& call, int32_t count);

}  // namespace velk::keyed
