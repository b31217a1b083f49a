// A per-file write-back for the file server, beside the C API (not
// exported): a file held exclusively keeps its changed blocks and header in
// the process's cache until it is flushed or closed; this writes them to the
// file now, so that an update the caller has been told of survives the
// process being killed. The file stays held, its cache and header lock kept.
#pragma once

namespace velk {

// 1 after writing back the dirty blocks and marked header of the file of
// `handle` when it is a local keyed file held exclusively; 1 and nothing
// done for any other file. -184 unknown handle; the write errors' codes.
int WriteBackHeldFile(int handle);

}  // namespace velk
