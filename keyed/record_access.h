// The record access calls on a local keyed file, as the core hands them to
// the engine: plain parameters, the file and handle that the handle lookup
// found. Each function is the whole engine side of one exported call; the
// core has checked the plain arguments, found the handle and installed the
// call's temporaries.
//
// Read modes: 0 plain read (error 0 when another handle of the process or
// another process holds the record's lock; the record is not left locked),
// 1 without testing or taking locks, 2 read and lock (the previous lock is
// released and the record stays locked for the handle), 4 find (as 0, and a
// keyed read that finds nothing leaves the handle's position alone). Other
// values act by their bits 0 and 1 as a plain read.
//
// Result memory: record data lies in the handle's record buffer or, for a
// long record, in a temporary block of the running call; either stays valid
// until the next exported call on the service. Key results are returned by
// value.
//
// Misses (base/or_miss.h): 11 and 2 for no record, handed back as values.
// Errors: those of the engine steps (record_read.h), notably 46 for a
// caller's key that is too long, 80 for a key number the file does not
// have, 13 for calls that need record data on a keys-only file.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/or_miss.h"
#include "keyed/record_load.h"

namespace velk::store {
struct Channel;
struct FileControl;
}  // namespace velk::store

namespace velk::keyed {

// The next record in the handle's current key (VelkRead).
OrMiss<RecordData> ReadNextRecord(store::FileControl& file, store::Channel& channel, int32_t readMode);

// The record with key `key` in key `keyNumber` (-1: the current key), which
// becomes the handle's current key (VelkKeyRead).
OrMiss<RecordData> ReadRecordByKey(store::FileControl& file, store::Channel& channel, std::span<const uint8_t> key,
                                   int32_t keyNumber, int32_t readMode);

// The record whose record number is `index` (VelkIndexRead; the core refuses
// indexes above 2^31 - 1 and keeps the handle's current index).
OrMiss<RecordData> ReadRecordByIndex(store::FileControl& file, store::Channel& channel, uint32_t index,
                                     int32_t readMode);

// The `ordinal`-th record (1 = first) in the order of key `keyNumber`
// (VelkRecordRead). Error 13 for a keys-only file; 80 for a key number above
// the file's highest key.
OrMiss<RecordData> ReadRecordByOrdinal(store::FileControl& file, store::Channel& channel, int32_t ordinal,
                                       int32_t keyNumber, int32_t readMode);

// The key of kind `which` (0 first, 1 current, 2 located, 3 previous, 4 two
// ahead, 5 last) of key `keyNumber` (VelkGetKey; the core refuses other
// kinds with error 99).
OrMiss<std::vector<uint8_t>> KeyOfHandle(store::FileControl& file, store::Channel& channel, int32_t keyNumber,
                                         int32_t which);

// Positions the handle on `key` as a plain keyed read without locks would,
// without handing the record on (VelkKeySeek).
OrMiss<void> SeekKey(store::FileControl& file, store::Channel& channel, std::span<const uint8_t> key,
                     int32_t keyNumber);

// VelkPositionSeek: a keyed file's position does not change; error 13 for a
// keys-only file.
void CheckPositionSeek(store::FileControl& file);

// The record number of the record the next sequential read in key
// `keyNumber` would return (-2: the next record as stored)
// (VelkGetNextPosition). Error 13 for a keys-only file.
OrMiss<int64_t> NextRecordNumber(store::FileControl& file, store::Channel& channel, int32_t keyNumber);

// The record number of the record with key `key` in key `keyNumber`
// (VelkGetKeyPosition). Error 13 for a keys-only file.
OrMiss<int64_t> RecordNumberOfKey(store::FileControl& file, store::Channel& channel, std::span<const uint8_t> key,
                                  int32_t keyNumber);

// The 0-based place, in key `keyNumber`, of the record the next sequential
// read would return (VelkGetRecordNumber).
OrMiss<int64_t> OrdinalOfNextRecord(store::FileControl& file, store::Channel& channel, int32_t keyNumber);

// Moves the handle count - 1 entries along its current key (the engine side
// of VelkExecuteDirection).
void MoveAlongCurrentKey(store::FileControl& file, store::Channel& channel, int32_t count);

}  // namespace velk::keyed
