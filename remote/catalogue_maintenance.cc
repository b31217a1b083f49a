// The catalogue's maintenance and information operations: the dictionary,
// key layouts, file facts and times, purge and direction.
#include <algorithm>
#include <limits>

#include "base/error.h"
#include "remote/catalogue.h"

namespace velk::remote {

// Sends the dictionary, key layout, file information, purge and direction requests for an open
// channel. Replies come in three forms: a bare status handled by RequestStatus, a number read once
// ReplyStatus has let the reply pass, and data of varying length that CopyToBuffer places in the
// caller's memory. For the data requests the capacity is worked out once from *size on entry, and
// the same number serves the request and the copy, because *size is also where the reply's length
// is stored.
void DictionaryRead(RemoteService& remote, uint32_t channel, uint32_t element, void* buffer,
                    size_t* size) {
  const uint32_t capacity = AnnouncedCapacity(buffer, *size);
  const framing::Reply reply =
      Request(remote, framing::kOpDictionaryRead, {U32(channel), U32(element), U32(capacity)});
  CopyToBuffer(reply, buffer, capacity, size);
}

void DictionaryRemove(RemoteService& remote, uint32_t channel, uint32_t element) {
  RequestStatus(remote, framing::kOpDictionaryRemove, {U32(channel), U32(element)});
}

void DictionaryWrite(RemoteService& remote, uint32_t channel, uint32_t element, const void* data,
                     int64_t length) {
  RequestStatus(remote, framing::kOpDictionaryWrite,
                {U32(channel), U32(element), Data(data, length)});
}

void ExecuteDirection(RemoteService& remote, uint32_t channel, uint32_t steps) {
  RequestStatus(remote, framing::kOpExecuteDirection, {U32(channel), U32(steps)});
}

void GetDictionaryInfo(RemoteService& remote, uint32_t channel, void* buffer, size_t* size,
                       uint16_t kind) {
  // The wire field has 32 bits, so a larger *size is cut to 4294967295; a plain cast would turn
  // 4294967296 into 0.
  const uint32_t capacity =
      static_cast<uint32_t>(std::min<uint64_t>(*size, std::numeric_limits<uint32_t>::max()));
  const framing::Reply reply =
      Request(remote, framing::kOpGetDictionaryInfo, {U32(channel), U32(capacity), U16(kind)});
  if (buffer == nullptr) {
    // No buffer: the caller asks how much there is; nothing is copied.
    framing::ReplyStatus(reply, size);
    const size_t length = framing::ReplyData(reply).size();
    *size = length;
    // Raised only after *size is stored, so the caller finds the length although the call fails:
    // 40 bytes of data leave 40 in *size and raise, while empty data leave 0 and return normally.
    if (length > 0) RaiseError(kErrStringLength);
    return;
  }
  CopyToBuffer(reply, buffer, capacity, size);
}

int32_t GetFileInfo(RemoteService& remote, uint32_t channel, uint16_t kind) {
  const framing::Reply reply = Request(remote, framing::kOpGetFileInfo, {U32(channel), U16(kind)});
  framing::ReplyStatus(reply);
  return framing::ReplyI32(reply);
}

void GetKeyLayout(RemoteService& remote, uint32_t channel, void* buffer, size_t* size) {
  const uint32_t capacity = AnnouncedCapacity(buffer, *size);
  const framing::Reply reply =
      Request(remote, framing::kOpGetKeyLayout, {U32(channel), U32(capacity)});
  CopyToBuffer(reply, buffer, capacity, size);
}

void GetRawKeyLayout(RemoteService& remote, uint32_t channel, void* buffer, size_t* size) {
  const uint32_t capacity = AnnouncedCapacity(buffer, *size);
  const framing::Reply reply =
      Request(remote, framing::kOpGetRawKeyLayout, {U32(channel), U32(capacity)});
  // As locally, success leaves the caller's size as it was; only the
  // needed-length answer stores one.
  const size_t given = *size;
  // If the buffer is too small this raises, the restoring line below is skipped and the needed
  // length stays in *size. On success with *size 100 and 24 bytes of data, it stores 24 and the
  // next line puts 100 back.
  CopyToBuffer(reply, buffer, capacity, size);
  *size = given;
}

void Purge(RemoteService& remote, uint32_t channel) {
  RequestStatus(remote, framing::kOpPurge, {U32(channel)});
}

void SetFileTime(RemoteService& remote, uint32_t channel, uint64_t time, uint16_t which) {
  RequestStatus(remote, framing::kOpSetFileTime, {U32(channel), U64(time), U16(which)});
}

uint64_t GetFileTime(RemoteService& remote, uint32_t channel, uint16_t which) {
  const framing::Reply reply = Request(remote, framing::kOpGetFileTime, {U32(channel), U16(which)});
  framing::ReplyStatus(reply);
  return framing::ReplyU64(reply);
}

}  // namespace velk::remote
