// The catalogue's record access operations: reads, keys and positions.
#include "remote/catalogue.h"

namespace velk::remote {

void GetKey(RemoteService& remote, uint32_t channel, void* buffer, int32_t* length,
            int32_t keyNumber, uint16_t which) {
  // A negative capacity describes no room at all.
  const uint32_t capacity = buffer == nullptr || *length < 0 ? 0 : static_cast<uint32_t>(*length);
  const framing::Reply reply =
      Request(remote, framing::kOpGetKey, {U32(channel), U32(capacity), I32(keyNumber), U16(which)});
  CopyToBuffer(reply, buffer, capacity, length);
}

uint64_t GetKeyPosition(RemoteService& remote, uint32_t channel, const void* key,
                        int64_t keyLength, int32_t keyNumber) {
  const framing::Reply reply = Request(remote, framing::kOpGetKeyPosition,
                                       {U32(channel), Data(key, keyLength), I32(keyNumber)});
  framing::ReplyStatus(reply);
  return framing::ReplyU64(reply);
}

uint64_t GetNextPosition(RemoteService& remote, uint32_t channel, int32_t keyNumber) {
  const framing::Reply reply =
      Request(remote, framing::kOpGetNextPosition, {U32(channel), I32(keyNumber)});
  framing::ReplyStatus(reply);
  return framing::ReplyU64(reply);
}

uint32_t GetRecordNumber(RemoteService& remote, uint32_t channel, int32_t keyNumber) {
  const framing::Reply reply =
      Request(remote, framing::kOpGetRecordNumber, {U32(channel), I32(keyNumber)});
  framing::ReplyStatus(reply);
  return framing::ReplyU32(reply);
}

Block IndexRead(RemoteService& remote, uint32_t channel, uint64_t index, uint16_t readMode) {
  const framing::Reply reply =
      Request(remote, framing::kOpIndexRead, {U32(channel), U64(index), U16(readMode)});
  framing::ReplyStatus(reply);
  return CopyToBlock(reply);
}

Block KeyRead(RemoteService& remote, uint32_t channel, const void* key, int64_t keyLength,
              int32_t keyNumber, uint16_t readMode) {
  const framing::Reply reply =
      Request(remote, framing::kOpKeyRead,
              {U32(channel), Data(key, keyLength), I32(keyNumber), U16(readMode)});
  framing::ReplyStatus(reply);
  return CopyToBlock(reply);
}

void KeySeek(RemoteService& remote, uint32_t channel, const void* key, int64_t keyLength,
             int32_t keyNumber) {
  RequestStatus(remote, framing::kOpKeySeek, {U32(channel), Data(key, keyLength), I32(keyNumber)});
}

void PositionSeek(RemoteService& remote, uint32_t channel, uint64_t position) {
  RequestStatus(remote, framing::kOpPositionSeek, {U32(channel), U64(position)});
}

Block Read(RemoteService& remote, uint32_t channel, uint16_t readMode) {
  const framing::Reply reply = Request(remote, framing::kOpRead, {U32(channel), U16(readMode)});
  framing::ReplyStatus(reply);
  return CopyToBlock(reply);
}

Block RecordRead(RemoteService& remote, uint32_t channel, uint32_t recordNumber, int32_t keyNumber,
                 uint16_t readMode) {
  const framing::Reply reply =
      Request(remote, framing::kOpRecordRead,
              {U32(channel), U32(recordNumber), I32(keyNumber), U16(readMode)});
  framing::ReplyStatus(reply);
  return CopyToBlock(reply);
}

}  // namespace velk::remote
