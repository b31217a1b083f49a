// The remote branches of the record access calls.
#include "core/remote_calls.h"
#include "core/remote_support.h"
#include "remote/catalogue.h"

namespace velk {
namespace {

// Only the pointer and length are handed over; the bytes are not copied, so the record is valid
// only as long as the block's data.
void HandOut(DataRef* record, const remote::Block& block) {
  record->length = block.length;
  record->data = block.data;
}

// The read mode travels in 16 bits.
uint16_t ModeField(int readMode) { return static_cast<uint16_t>(readMode); }

// A lookup in key `keyNumber` (0 or more) makes it the handle's current key,
// as the local engine does once it has begun the lookup: also when the lookup
// finds nothing or finds the record locked. The server is told the real
// number, so the client keeps the current key itself.
template <class Lookup>
void InKey(ServiceRecord& call, int keyNumber, Lookup lookup) {
  // The current key is a single byte, so numbers outside 0 to 255 leave it alone: 300 would
  // otherwise be stored as 44, and -1 as 255.
  auto take = [&] {
    if (keyNumber >= 0 && keyNumber <= 255) {
      call.currentChannel->currentKey = static_cast<uint8_t>(keyNumber);
    }
  };
  try {
    lookup();
  } catch (const Error& error) {
    // Any other error leaves the current key as it was. The error is passed on in either case.
    if (error.number() == kErrNotFound || error.number() == kErrBusy) take();
    throw;
  }
  take();
}

}  // namespace

int RemoteRead(ServiceRecord& call, DataRef* record, int readMode) {
  HandOut(record, remote::Read(RemoteOf(call), ServerChannel(call), ModeField(readMode)));
  return 1;
}

// The caller's -1 stands for the current key and is replaced before InKey sees it, so the server
// and the client agree: with current key 2, -1 is sent and kept as 2.
int RemoteKeyRead(ServiceRecord& call, DataRef* record, const DataRef* key, int keyNumber,
                  int readMode) {
  // The request carries the real key number, never -1.
  if (keyNumber == -1) keyNumber = call.currentChannel->currentKey;
  InKey(call, keyNumber, [&] {
    HandOut(record, remote::KeyRead(RemoteOf(call), ServerChannel(call), key->data, key->length,
                                    keyNumber, ModeField(readMode)));
  });
  return 1;
}

// The index is checked before TakeIndex and before the request, so an index for which CheckIndex
// raises reaches neither.
int RemoteIndexRead(ServiceRecord& call, DataRef* record, uint64_t index, int readMode) {
  CheckIndex(index);
  TakeIndex(call, index);
  HandOut(record,
          remote::IndexRead(RemoteOf(call), ServerChannel(call), index, ModeField(readMode)));
  return 1;
}

int RemoteRecordRead(ServiceRecord& call, DataRef* record, int recordNumber, int keyNumber,
                     int readMode) {
  // Record numbers start at 1. The test also protects the unsigned cast below, which would turn -1
  // into 4294967295.
  if (recordNumber < 1) RaiseError(kErrRange);
  call.args.recordNumber = recordNumber;
  // Unlike RemoteKeyRead, a key number of -1 is sent as it is, and InKey then leaves the current
  // key unchanged.
  InKey(call, keyNumber, [&] {
    HandOut(record, remote::RecordRead(RemoteOf(call), ServerChannel(call),
                                       static_cast<uint32_t>(recordNumber), keyNumber,
                                       ModeField(readMode)));
  });
  return 1;
}

// The length is passed by address, so the request can update it in place. InKey is not involved:
// asking for a key does not change the handle's current key.
int RemoteGetKey(ServiceRecord& call, DataRef* key, int keyNumber, int which) {
  remote::GetKey(RemoteOf(call), ServerChannel(call), key->data, &key->length, keyNumber,
                 static_cast<uint16_t>(which));
  return 1;
}

int RemoteKeySeek(ServiceRecord& call, const DataRef* key, int keyNumber) {
  InKey(call, keyNumber, [&] {
    remote::KeySeek(RemoteOf(call), ServerChannel(call), key->data, key->length, keyNumber);
  });
  return 1;
}

int RemotePositionSeek(ServiceRecord& call, uint64_t position) {
  CheckIndex(position);
  remote::PositionSeek(RemoteOf(call), ServerChannel(call), position);
  return 1;
}

// Answered from the client's own channel entry, without a request to the server.
int RemoteGetPosition(ServiceRecord& call, int64_t* position) {
  *position = call.currentChannel->currentIndex;
  return 1;
}

int RemoteGetNextPosition(ServiceRecord& call, int keyNumber, int64_t* position) {
  const uint64_t next = remote::GetNextPosition(RemoteOf(call), ServerChannel(call), keyNumber);
  // The cast turns an unsigned result with all 64 bits set into -1. If the request raises, neither
  // the call's arguments nor the caller's variable is written.
  call.args.positionResult = static_cast<int64_t>(next);
  *position = call.args.positionResult;
  return 1;
}

// Finds the position that belongs to a key without going through InKey, so the current key stays
// as it was, in contrast to RemoteKeySeek.
int RemoteGetKeyPosition(ServiceRecord& call, const DataRef* key, int keyNumber,
                         int64_t* position) {
  const uint64_t found = remote::GetKeyPosition(RemoteOf(call), ServerChannel(call), key->data,
                                                key->length, keyNumber);
  call.args.positionResult = static_cast<int64_t>(found);
  *position = call.args.positionResult;
  return 1;
}

int RemoteGetRecordNumber(ServiceRecord& call, int* recordNumber, int keyNumber) {
  const uint32_t number = remote::GetRecordNumber(RemoteOf(call), ServerChannel(call), keyNumber);
  // The same kind of conversion in 32 bits: 4294967295 becomes -1.
  call.args.recordNumber = static_cast<int32_t>(number);
  *recordNumber = call.args.recordNumber;
  return 1;
}

}  // namespace velk
