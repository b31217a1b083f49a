// The local branch of the record access calls: what each call does for a file
// of a local service once its plain arguments are checked and its handle is
// found. Each exported function hands the call here in one line:
//
//   if (call.isRemote) return RemoteRead(call, &result, readMode);
//   return LocalRead(call, &result, readMode);
//
// Each function sets the call fields of the service record, makes the checks
// that come after the lookup, and dispatches by the file's kind: a keyed file
// goes to the keyed engine (keyed/record_access.h); an indexed file to its
// record operations (indexed_calls.h), or fails with 13 for the calls that
// need keys.
//
// Results go to the caller's structure or variable that the exported
// function passes, which copies them on to the caller once the call has been
// released; only GetKey copies the key into the caller's buffer itself,
// before the release. Record data lie in the handle's record buffer or in a
// temporary block of the call: valid until the next call on the service.
//
// Contract of all of them: they run inside the call's frame (call_frame.h),
// return 1 and raise failures: the checks' own error numbers (41, 13, 99,
// 46 with the needed length stored for GetKey) and those of the engine.
#pragma once

#include <cstdint>

#include "core/service_record.h"
#include "velk.h"

namespace velk {

int LocalRead(ServiceRecord& call, DataRef* record, int readMode);
// Key number -1 is replaced by the handle's current key number.
int LocalKeyRead(ServiceRecord& call, DataRef* record, const DataRef* key, int keyNumber, int readMode);
// Index above 2,147,483,647: 41. Sets the handle's current index.
int LocalIndexRead(ServiceRecord& call, DataRef* record, uint64_t index, int readMode);
// Record number below 1: 41.
int LocalRecordRead(ServiceRecord& call, DataRef* record, int recordNumber, int keyNumber, int readMode);
// key->length: the buffer's capacity on entry, the key's length (or the
// needed length with 46) on return. `which` outside 0..5: 99.
int LocalGetKey(ServiceRecord& call, DataRef* key, int keyNumber, int which);
int LocalKeySeek(ServiceRecord& call, const DataRef* key, int keyNumber);
// Position above 2,147,483,647: 41.
int LocalPositionSeek(ServiceRecord& call, uint64_t position);
// The handle's current index; no file access.
int LocalGetPosition(ServiceRecord& call, int64_t* position);
int LocalGetNextPosition(ServiceRecord& call, int keyNumber, int64_t* position);
int LocalGetKeyPosition(ServiceRecord& call, const DataRef* key, int keyNumber, int64_t* position);
int LocalGetRecordNumber(ServiceRecord& call, int* recordNumber, int keyNumber);

}  // namespace velk
