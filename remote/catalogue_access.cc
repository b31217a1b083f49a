// The catalogue's record access operations: reads, keys and positions. A
// read or position reply that reports no record (11) or the end of the file
// (2) is a miss, handed back as a value; every other failure is raised.
#include "remote/catalogue.h"

namespace velk::remote {
namespace {

// The data of a read's reply in a new block, or the miss it reports.
OrMiss<Block> BlockOrMiss(const framing::Reply& reply) {
  if (const OrMiss<int32_t> status = framing::ReplyStatusOrMiss(reply); status.missed()) return status.miss();
  return CopyToBlock(reply);
}

template <class Number>
OrMiss<Number> NumberOrMiss(const framing::Reply& reply, Number (*number)(const framing::Reply&)) {
  if (const OrMiss<int32_t> status = framing::ReplyStatusOrMiss(reply); status.missed()) return status.miss();
  return number(reply);
}

OrMiss<void> DoneOrMiss(const framing::Reply& reply) {
  if (const OrMiss<int32_t> status = framing::ReplyStatusOrMiss(reply); status.missed()) return status.miss();
  return {};
}

}  // namespace

// The key call's failures, misses included, are raised: its reply may
// instead ask for a larger buffer.
void GetKey(RemoteService& remote, uint32_t channel, void* buffer, int32_t* length, int32_t keyNumber,
            uint16_t which) {
  // A negative capacity describes no room at all.
  const uint32_t capacity = buffer == nullptr || *length < 0 ? 0 : static_cast<uint32_t>(*length);
  const framing::Reply reply =
      Request(remote, framing::kOpGetKey, {U32(channel), U32(capacity), I32(keyNumber), U16(which)});
  CopyToBuffer(reply, buffer, capacity, length);
}

OrMiss<uint64_t> GetKeyPosition(RemoteService& remote, uint32_t channel, const void* key, int64_t keyLength,
                                int32_t keyNumber) {
  const framing::Reply reply = Request(remote, framing::kOpGetKeyPosition,
                                       {U32(channel), Data(key, keyLength), I32(keyNumber)});
  return NumberOrMiss(reply, framing::ReplyU64);
}

OrMiss<uint64_t> GetNextPosition(RemoteService& remote, uint32_t channel, int32_t keyNumber) {
  const framing::Reply reply =
      Request(remote, framing::kOpGetNextPosition, {U32(channel), I32(keyNumber)});
  return NumberOrMiss(reply, framing::ReplyU64);
}

OrMiss<uint32_t> GetRecordNumber(RemoteService& remote, uint32_t channel, int32_t keyNumber) {
  const framing::Reply reply =
      Request(remote, framing::kOpGetRecordNumber, {U32(channel), I32(keyNumber)});
  return NumberOrMiss(reply, framing::ReplyU32);
}

OrMiss<Block> IndexRead(RemoteService& remote, uint32_t channel, uint64_t index, uint16_t readMode) {
  return BlockOrMiss(Request(remote, framing::kOpIndexRead, {U32(channel), U64(index), U16(readMode)}));
}

OrMiss<Block> KeyRead(RemoteService& remote, uint32_t channel, const void* key, int64_t keyLength,
                      int32_t keyNumber, uint16_t readMode) {
  return BlockOrMiss(Request(remote, framing::kOpKeyRead,
                             {U32(channel), Data(key, keyLength), I32(keyNumber), U16(readMode)}));
}

OrMiss<void> KeySeek(RemoteService& remote, uint32_t channel, const void* key, int64_t keyLength,
                     int32_t keyNumber) {
  return DoneOrMiss(Request(remote, framing::kOpKeySeek, {U32(channel), Data(key, keyLength), I32(keyNumber)}));
}

OrMiss<void> PositionSeek(RemoteService& remote, uint32_t channel, uint64_t position) {
  return DoneOrMiss(Request(remote, framing::kOpPositionSeek, {U32(channel), U64(position)}));
}

OrMiss<Block> Read(RemoteService& remote, uint32_t channel, uint16_t readMode) {
  return BlockOrMiss(Request(remote, framing::kOpRead, {U32(channel), U16(readMode)}));
}

OrMiss<Block> RecordRead(RemoteService& remote, uint32_t channel, uint32_t recordNumber, int32_t keyNumber,
                         uint16_t readMode) {
  return BlockOrMiss(Request(remote, framing::kOpRecordRead,
                             {U32(channel), U32(recordNumber), I32(keyNumber), U16(readMode)}));
}

}  // namespace velk::remote
