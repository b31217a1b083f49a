// The record update calls on a local keyed file, as the core hands them to
// the engine: plain parameters, the file and handle that the handle lookup
// found. Each function is the whole engine side of one exported call; the
// core has checked the plain arguments (read-only handle, record length,
// index range), found the handle and installed the call's temporaries.
//
// Writes take the record's bytes, which go into the handle's record buffer
// at the data offset (K + 3) where the writer expects them; `insertOnly`
// refuses to replace an existing record with the same key 0 (error 11).
// Removes lock the record for the handle before it goes (lock option 2).
//
// Errors: those of WriteRecord (record_write.h) and RemoveRecord
// (record_remove.h).
#pragma once

#include <cstdint>
#include <span>

namespace velk::store {
struct Channel;
struct FileControl;
}  // namespace velk::store

namespace velk::keyed {

// Puts `record` into the handle's record buffer at the data offset and sets
// imageLength. Error 1 when the record is longer than the file's record
// length.
void PlaceRecordData(store::FileControl& file, store::Channel& channel, std::span<const uint8_t> record);

// VelkWrite: the record's key 0 comes from the data (or, with an outside
// key, from the handle's position in key 0).
void WriteRecordData(store::FileControl& file, store::Channel& channel, std::span<const uint8_t> record,
                     bool insertOnly);

// VelkKeyWrite: the record goes under `key` (the outside key). For a file
// whose key 0 lies in the data the key is refused (13) unless
// `keyInDataAllowed` (service option 0), and the write goes on as VelkWrite.
// Error 46 for a key longer than key 0.
void WriteRecordWithKey(store::FileControl& file, store::Channel& channel, std::span<const uint8_t> record,
                        std::span<const uint8_t> key, bool insertOnly, bool keyInDataAllowed);

// VelkIndexWrite: rewrites the record whose record number is `index` (the
// core refuses indexes above 2^31 - 1); with ExtraFlags bit 7 the old data
// is carried over after the new.
void WriteRecordAtIndex(store::FileControl& file, store::Channel& channel, std::span<const uint8_t> record,
                        uint32_t index, bool insertOnly);

// VelkRemove: the handle's current record.
void RemoveCurrentRecord(store::FileControl& file, store::Channel& channel);
// VelkKeyRemove: the record with primary key `key`.
void RemoveRecordByKey(store::FileControl& file, store::Channel& channel, std::span<const uint8_t> key);
// VelkIndexRemove: the record whose record number is `index`.
void RemoveRecordAtIndex(store::FileControl& file, store::Channel& channel, uint32_t index);
// VelkRecordRemove: the `ordinal`-th record (1 = first) in the order of key
// `keyNumber` (-1: the handle's current key).
void RemoveRecordByOrdinal(store::FileControl& file, store::Channel& channel, int32_t ordinal, int32_t keyNumber);

// VelkFlush: the data the handle's record buffer holds beyond the data offset
// is set aside at the end of the handle's string chain for the next write of
// a long record, and imageLength returns to the data offset. Nothing is
// written. Error 1 for a file without long records (ExtraFlags bit 3) and for
// a fixed-record file, which cannot link the pieces of a long record.
void SetAsideRecordData(store::FileControl& file, store::Channel& channel);

}  // namespace velk::keyed
