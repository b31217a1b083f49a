/*
 * Turns a field list into one framed request, exchanges it and hands back the reply's status or
 * data. Request walks the list twice, first to add up the size and then to write the bytes. The
 * reply it returns is a view into the service's reply buffer, so CopyToBlock or CopyToBuffer must
 * copy the data out before the next exchange.
 */
#include "remote/request.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include "base/error.h"
#include "base/temporaries.h"

namespace velk::remote {
namespace {

uint64_t FieldSize(const Field& field) {
  switch (field.kind) {
    case Field::Kind::kU8: return framing::kU8FieldSize;
    case Field::Kind::kU16: return framing::kU16FieldSize;
    case Field::Kind::kU32: return framing::kU32FieldSize;
    case Field::Kind::kU64: return framing::kU64FieldSize;
    case Field::Kind::kText: return framing::TextFieldSize(static_cast<const char*>(field.bytes));
    case Field::Kind::kData: return framing::DataFieldSize(field.length);
  }
  // Reached only by a kind outside the enumeration; it counts as 0 bytes and PutField writes
  // nothing for it, so size and bytes still agree.
  return 0;
}

void PutField(framing::RequestBuffer& request, const Field& field) {
  switch (field.kind) {
    case Field::Kind::kU8: framing::PutU8(request, static_cast<uint8_t>(field.value)); break;
    case Field::Kind::kU16: framing::PutU16(request, static_cast<uint16_t>(field.value)); break;
    case Field::Kind::kU32: framing::PutU32(request, static_cast<uint32_t>(field.value)); break;
    case Field::Kind::kU64: framing::PutU64(request, field.value); break;
    case Field::Kind::kText: framing::PutText(request, static_cast<const char*>(field.bytes)); break;
    case Field::Kind::kData: framing::PutData(request, field.bytes, field.length); break;
  }
}

// Stores `data` in the caller's buffer after its length has been stored.
void CopyOut(std::span<const uint8_t> data, void* buffer) {
  // An empty result may come with a null buffer, and memcpy must not get a null pointer even for
  // zero bytes.
  if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
}

}  // namespace

framing::Reply Request(RemoteService& remote, uint16_t code, std::initializer_list<Field> fields) {
  uint64_t size = framing::kRequestHeaderSize;
  for (const Field& field : fields) size += FieldSize(field);
  framing::BeginRequest(remote.request, code, size);
  for (const Field& field : fields) PutField(remote.request, field);
  const std::span<const uint8_t> frame = framing::FinishRequest(remote.request);
  size_t replyLength = 0;
  const int exchanged = Exchange(remote, frame.size(), replyLength);
  // Exchange reports errors as complements: -87 raises ~(-87) = 86.
  if (exchanged != 1) RaiseError(~exchanged);
  return ReplyBody(remote, replyLength);
}

int32_t RequestStatus(RemoteService& remote, uint16_t code, std::initializer_list<Field> fields) {
  return framing::ReplyStatus(Request(remote, code, fields));
}

Block CopyToBlock(const framing::Reply& reply) {
  const std::span<const uint8_t> data = framing::ReplyData(reply);
  // The reply length bound keeps every data result far below 2 GiB.
  static_assert(framing::kMaxReplyLength <= uint32_t{std::numeric_limits<int32_t>::max()});
  void* block = CallWork(data.size());
  CopyOut(data, block);
  return {static_cast<int32_t>(data.size()), block};
}

uint32_t AnnouncedCapacity(const void* buffer, size_t size) {
  if (buffer == nullptr) return 0;
  // Clamped before narrowing: a size of 4294967301 gives 4294967295, where a bare cast would wrap
  // to 5.
  return static_cast<uint32_t>(std::min<uint64_t>(size, std::numeric_limits<uint32_t>::max()));
}

void CopyToBuffer(const framing::Reply& reply, void* buffer, uint32_t capacity, size_t* length) {
  // The status goes first: on -47 this stores the needed length and raises, so the assignment
  // below cannot overwrite it.
  framing::ReplyStatus(reply, length);
  // Data over the capacity raises here, before the copy could run past the buffer.
  const std::span<const uint8_t> data = framing::ReplyData(reply, capacity);
  *length = data.size();
  CopyOut(data, buffer);
}

// The length fits an int32_t by the same reply bound that CopyToBlock asserts.
void CopyToBuffer(const framing::Reply& reply, void* buffer, uint32_t capacity, int32_t* length) {
  framing::ReplyStatus(reply, length);
  const std::span<const uint8_t> data = framing::ReplyData(reply, capacity);
  *length = static_cast<int32_t>(data.size());
  CopyOut(data, buffer);
}

}  // namespace velk::remote
