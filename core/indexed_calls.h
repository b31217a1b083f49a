// The record access and update calls' work on local indexed files, and the
// call-field steps those calls share with the other kinds of file. The
// exported functions (access_calls.cc, update_calls.cc) set the call fields,
// dispatch on the file's kind and hand the result to the caller after the
// call has been released.
//
// Every function runs inside a file call's frame (call_frame.h) on the
// handle that the lookup found (`currentFile`, `currentChannel`) and reports
// failures by raising.
#pragma once

#include <cstdint>

#include "velk.h"

namespace velk {

struct ServiceRecord;

// Whether the call's file is a local indexed file.
bool IsIndexedFile(const ServiceRecord& call);

// A record argument of a write call: present, a length of 0 or more, and
// bytes behind a positive length (checked before the lookup: -196).
inline bool RecordArgumentValid(const DataRef* record) {
  return record != nullptr && record->length >= 0 && (record->length == 0 || record->data != nullptr);
}

// Reads the record at the handle's current record number with the call's
// lock options; the result lies in the handle's record buffer, valid until
// the next call on the handle's service. Errors of ReadIndexed (2, 0, 15, ...).
DataRef ReadIndexedRecord(ServiceRecord& call);

// The indexed branches of the local access calls (local_access.cc), once
// the call fields are set. Each returns 1 and puts its result where the
// exported function hands it on from.
// VelkRead and VelkIndexRead: the record at the current record number.
int IndexedRead(ServiceRecord& call, DataRef* record);
// VelkRecordRead: record `recordNumber` counted from 1 (error 2 beyond the
// record limit), then the key-number check (80), then the read.
int IndexedRecordRead(ServiceRecord& call, DataRef* record, int recordNumber, int keyNumber);
// VelkPositionSeek (error 2 at or beyond the record limit).
int IndexedPositionSeek(ServiceRecord& call, uint64_t position);
// VelkGetNextPosition: the checked current record number.
int IndexedNextPosition(ServiceRecord& call, int64_t* position);
// VelkGetRecordNumber: the checked current record number plus 1.
int IndexedRecordNumber(ServiceRecord& call, int* recordNumber);

// Places the caller's record bytes into the handle's record buffer and writes
// them at the current record number. Errors of WriteIndexed (2, 16, 0, ...).
void WriteIndexedRecord(ServiceRecord& call, const DataRef& record);

// Makes `number` the handle's current record number; one-based when the call
// addresses records by ordinal (error 2 beyond the record limit).
void SeekIndexedRecord(ServiceRecord& call, int64_t number);

// The handle's current record number, checked against the file's extent
// (error 2).
int32_t IndexedPosition(ServiceRecord& call);

// The key-number check of a record-number read on a local file: a key number
// of 0 or more must not exceed the file's highest key (0 for an indexed file),
// else error 80; a negative key number is not checked.
void CheckReadKeyNumber(const ServiceRecord& call, int keyNumber);

}  // namespace velk
