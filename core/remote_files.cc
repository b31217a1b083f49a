// The remote branches of file creation and the option calls.
#include "core/remote_calls.h"
#include "core/remote_support.h"
#include "remote/catalogue.h"

namespace velk {
namespace {

constexpr int kKindKeyedArgument = 1;
constexpr int kKindIndexedArgument = 2;
constexpr unsigned kLongestKey = 127;
constexpr unsigned kLongestRecord = 64000;
constexpr unsigned kLargestBlockKB = 63;
constexpr unsigned kLargestRecordLimit = 2147483647;
constexpr unsigned kRefusedCreateOptions = 0x01 | 0x08;

}  // namespace

int RemoteFileCreate(ServiceRecord& call, const char* path, int kind, unsigned recordLength,
                     unsigned keyLength, unsigned maxRecords, const char* keyDefinition,
                     unsigned options, unsigned blockSizeKB, unsigned char separator) {
  // Each raise ends the call before the request is sent, so the order of the checks decides which
  // error the caller sees: an indexed file with a key length of 200 gives 13, not 41.
  if (kind != kKindKeyedArgument && kind != kKindIndexedArgument) RaiseError(kErrNotSupported);
  if (kind == kKindIndexedArgument && keyLength != 0) RaiseError(kErrAccessMode);
  // The limits themselves pass: a key length of 127 is accepted, 128 is not. The arguments are
  // unsigned, so a caller's -1 arrives as 4,294,967,295 and is refused here too.
  if (keyLength > kLongestKey || recordLength > kLongestRecord || blockSizeKB > kLargestBlockKB ||
      maxRecords > kLargestRecordLimit) {
    RaiseError(kErrRange);
  }
  // One refused bit is enough, whatever else is set: options 0x05 leave 0x01 after the mask and
  // are refused, while 0x04 passes.
  if ((options & kRefusedCreateOptions) != 0) RaiseError(kErrInvalidParameter);
  // The server gets the arguments as the caller gave them.
  remote::FileCreate(RemoteOf(call), path, static_cast<uint16_t>(kind), recordLength, keyLength,
                     maxRecords, keyDefinition, options, blockSizeKB, separator);
  return 1;
}

// The option calls reach the server's options; the library's own stay as
// they are.
int RemoteGetLibOption(ServiceRecord& call, int option, int* value) {
  *value = remote::GetLibOption(RemoteOf(call), static_cast<uint16_t>(option));
  return 1;
}

// The value goes out with its 32 bits unchanged, so -1 is sent as 4,294,967,295.
int RemoteSetLibOption(ServiceRecord& call, int option, int value) {
  remote::SetLibOption(RemoteOf(call), static_cast<uint16_t>(option),
                       static_cast<uint32_t>(value));
  return 1;
}

// The result is stored only once the request has returned; a failed request raises first and
// leaves the caller's value as it was.
int RemoteGetServiceOption(ServiceRecord& call, int option, int* value) {
  *value = remote::GetServiceOption(RemoteOf(call), static_cast<uint16_t>(option));
  return 1;
}

int RemoteSetServiceOption(ServiceRecord& call, int option, int value) {
  remote::SetServiceOption(RemoteOf(call), static_cast<uint16_t>(option),
                           static_cast<uint32_t>(value));
  return 1;
}

}  // namespace velk
