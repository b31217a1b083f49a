// The remote branch of the service-level calls: what opening a file,
// creating one, erasing a path and the option calls do when the service is
// remote (call.isRemote). Each exported function makes its plain argument
// checks and its lookup as for a local service, then hands the call here in
// one line:
//
//   if (call.isRemote) return RemoteErase(call, path);
//
// Each function makes the checks that come after the lookup and before the
// work, then one request of the catalogue (remote/catalogue.h), and hands the
// results to the caller. The calls on a handle of a remote file are its
// backend's (remote_backend.h), which holds the file's server channel.
//
// Contract of all of them: they run inside the call's frame (call_frame.h)
// and return the call's success value (1, or the record length for
// RemoteOpen); failures are raised: the checks' own error numbers, 33, 86,
// 180 and 196 from the exchange (remote/request.h), the complement of the
// server's negative status, and 46 with the needed length stored for the
// calls that fill a caller's buffer. Read data lie in temporary blocks of the
// call, valid until the next call on the service begins. Thread safety: the
// service's own thread, as every call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/service_record.h"
#include "velk.h"

namespace velk {

// ---- Opening a handle (remote_open.cc) ----
// The whole of a remote open: mode, password and path checks, a free channel
// table entry (none: 33), the open request, then a new FileControl of kind
// 28 holding the server's channel and the handle's record buffers. Holds
// HandleTableMutex from the search for an entry to the insertion of the file.
// Returns the record length; the handle is stored through `handle`. A
// failure after the server opened the file closes it there again.
int RemoteOpen(ServiceRecord& call, int* handle, const char* path, short recordSize,
               const char* password, const char* remoteText, int mode);

// ---- Creation and options (remote_files.cc) ----
// Kind other than 1 or 2: 99; an indexed file with a key length: 13; a key
// length above 127, record length above 64,000, block size above 63 or
// record limit above 2,147,483,647: 41; option 0x01 or 0x08: 195.
int RemoteFileCreate(ServiceRecord& call, const char* path, int kind, unsigned recordLength,
                     unsigned keyLength, unsigned maxRecords, const char* keyDefinition,
                     unsigned options, unsigned blockSizeKB, unsigned char separator);
int RemoteGetLibOption(ServiceRecord& call, int option, int* value);
int RemoteSetLibOption(ServiceRecord& call, int option, int value);
int RemoteGetServiceOption(ServiceRecord& call, int option, int* value);
int RemoteSetServiceOption(ServiceRecord& call, int option, int value);

// ---- Erasing a path (remote_maintenance.cc) ----
// Holds HandleTableMutex for the request.
int RemoteErase(ServiceRecord& call, const char* path);

}  // namespace velk
