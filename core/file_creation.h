// The work of VelkFileCreate: the argument checks, the key definition text,
// the new file on disk and the key names in its directory.
#pragma once

#include "keyed/key_definition_text.h"

namespace velk {

struct ServiceRecord;

// Creates the local file that `arguments` describe at `path` for the call
// running on `call` (a local service). Checks, in this order: kind (99), an
// indexed file with a key length (13), values out of range (41), refused
// options (195), then the option bits and the key definition text (32, 13,
// 20, 41, 46, 75, 80); makes the file (12 when it exists; 16, C-runtime
// errors) and writes each key name the text gives into the new file's
// directory, in the order given, so that the last name of a key stays. No free channel entry
// for writing the names: error 33 after the file is made and released (the
// file stays, without its names).
//
// Holds HandleTableMutex from the creation to the end (multithreaded mode;
// 193 when it cannot be taken). The new file is on the open-file list and
// owned by the call only while its names are written; on every path it is
// released and closed before the call ends.
void CreateNewFile(ServiceRecord& call, const keyed::CreateArguments& arguments, const char* path);

}  // namespace velk
