// The catalogue's record update operations: writes, removes and flush.
#include "remote/catalogue.h"

namespace velk::remote {
namespace {

// Sends the requests that change records or flush a file; each ends in RequestStatus, so success
// returns nothing and a failure is raised. Records and keys travel as data with an explicit
// length, and the writes end with this flag, which widens the bool to a 4-byte 1 or 0. Some
// requests name their record by index, key or record number; Remove and Write send no such field,
// so the choice rests with the server.
Field WriteFlag(bool replace) { return U32(replace ? 1 : 0); }

}  // namespace

void Flush(RemoteService& remote, uint32_t channel) {
  RequestStatus(remote, framing::kOpFlush, {U32(channel)});
}

void IndexRemove(RemoteService& remote, uint32_t channel, uint64_t index) {
  RequestStatus(remote, framing::kOpIndexRemove, {U32(channel), U64(index)});
}

void IndexWrite(RemoteService& remote, uint32_t channel, const void* record, int64_t recordLength,
                uint64_t index, bool replace) {
  RequestStatus(remote, framing::kOpIndexWrite,
                {U32(channel), Data(record, recordLength), U64(index), WriteFlag(replace)});
}

void KeyRemove(RemoteService& remote, uint32_t channel, const void* key, int64_t keyLength) {
  RequestStatus(remote, framing::kOpKeyRemove, {U32(channel), Data(key, keyLength)});
}

void KeyWrite(RemoteService& remote, uint32_t channel, const void* record, int64_t recordLength,
              const void* key, int64_t keyLength, bool replace) {
  // Two data fields stand side by side and only their order tells them apart: record first, then
  // key. Swapped, the request would still be well formed but carry the key as the record.
  RequestStatus(remote, framing::kOpKeyWrite,
                {U32(channel), Data(record, recordLength), Data(key, keyLength),
                 WriteFlag(replace)});
}

void RecordRemove(RemoteService& remote, uint32_t channel, uint32_t recordNumber,
                  int32_t keyNumber) {
  RequestStatus(remote, framing::kOpRecordRemove,
                {U32(channel), U32(recordNumber), I32(keyNumber)});
}

void Remove(RemoteService& remote, uint32_t channel) {
  RequestStatus(remote, framing::kOpRemove, {U32(channel)});
}

void Write(RemoteService& remote, uint32_t channel, const void* record, int64_t recordLength,
           bool replace) {
  RequestStatus(remote, framing::kOpWrite,
                {U32(channel), Data(record, recordLength), WriteFlag(replace)});
}

}  // namespace velk::remote
