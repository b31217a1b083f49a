// File creation: VelkFileCreate checks its one plain argument, finds the
// service and hands the rest to the remote request or to CreateNewFile.
#include "core/call_frame.h"
#include "core/file_creation.h"
#include "core/remote_calls.h"
#include "velk.h"

namespace {

using velk::kInvalidArgument;
using velk::ServiceCall;
using velk::ServiceRecord;

}  // namespace

extern "C" {

VELK_API int VelkFileCreate(int service, const char* path, int kind, unsigned int recordLength,
                            unsigned int keyLength, unsigned int maxRecords,
                            const char* keyDefinition, unsigned int options,
                            unsigned int blockSizeKB, unsigned char separator) {
  // Refused before the service lookup, so a null path together with an unknown service number
  // gives -196, not -183.
  if (path == nullptr) return kInvalidArgument;
  return ServiceCall(service, [&](ServiceRecord& call) {
    // The remote request gets the arguments as the caller passed them, so a null keyDefinition is
    // still null there; the local branch below replaces it with an empty string.
    if (call.isRemote) return velk::RemoteFileCreate(call, path, kind, recordLength, keyLength, maxRecords,
                                                  keyDefinition, options, blockSizeKB, separator);
    velk::keyed::CreateArguments arguments;
    arguments.kind = kind;
    arguments.recordLength = recordLength;
    arguments.keyLength = keyLength;
    arguments.maxRecords = maxRecords;
    arguments.keyDefinition = keyDefinition != nullptr ? keyDefinition : "";
    arguments.options = options;
    arguments.blockSizeKB = blockSizeKB;
    arguments.separator = separator;
    velk::CreateNewFile(call, arguments, path);
    // A failure raises past this line and the frame returns its complement. Even this 1 turns
    // negative if ending the file work or releasing the call fails.
    return 1;
  });
}

}  // extern "C"
