// The record update calls' work on local indexed files. The exported
// functions (update_calls.cc) set the call fields, dispatch on the file's
// kind and hand the result to the caller after the call has been released.
//
// Every function runs inside a file call's frame (call_frame.h) on the
// handle that the lookup found (`currentFile`, `currentChannel`) and reports
// failures by raising.
#pragma once

#include <cstdint>

#include "velk.h"

namespace velk {

struct ServiceRecord;

// A record argument of a write call: present, a length of 0 or more, and
// bytes behind a positive length (checked before the lookup: -196).
inline bool RecordArgumentValid(const DataRef* record) {
  return record != nullptr && record->length >= 0 && (record->length == 0 || record->data != nullptr);
}

// Places the caller's record bytes into the handle's record buffer and writes
// them at the current record number. Errors of WriteIndexed (2, 16, 0, ...).
void WriteIndexedRecord(ServiceRecord& call, const DataRef& record);

}  // namespace velk
