// The common frame of every catalogue operation: a request described as a
// list of fields, sized, built, exchanged and checked in one step, and the
// two ways read data reach the caller (a temporary block, or the caller's own
// buffer).
//
// Describing a request as its fields keeps the declared frame size and the
// bytes written from ever disagreeing: both are computed from the same list.
//
// Every function raises on failure (velk::RaiseError): 33 when the request
// buffer cannot grow or a temporary block cannot be had; 180 for a field that
// cannot be sent (a negative or over-long data length) or a malformed reply;
// 33, 86, 180 or 196 when the exchange fails; the complement of a negative
// reply status. They run on the calling thread, inside an exported call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "common/framing.h"
#include "remote/connection.h"

namespace velk::remote {

// One field of a request, of a kind of the framing module.
struct Field {
  enum class Kind : uint8_t { kU8, kU16, kU32, kU64, kText, kData };
  Kind kind;
  uint64_t value = 0;           // the integer kinds
  const void* bytes = nullptr;  // text (zero-terminated, or null) and data
  int64_t length = 0;           // data
};

inline Field U8(uint8_t value) { return {Field::Kind::kU8, value}; }
inline Field U16(uint16_t value) { return {Field::Kind::kU16, value}; }
inline Field U32(uint32_t value) { return {Field::Kind::kU32, value}; }
inline Field I32(int32_t value) { return U32(static_cast<uint32_t>(value)); }
inline Field U64(uint64_t value) { return {Field::Kind::kU64, value}; }
// A text, or a missing text for null.
inline Field Text(const char* text) { return {Field::Kind::kText, 0, text}; }
inline Field Data(const void* bytes, int64_t length) {
  return {Field::Kind::kData, 0, bytes, length};
}

// Builds request `code` with `fields` in order in the service's request
// buffer, exchanges it and returns the reply body (valid until the next
// exchange). The status is not looked at.
framing::Reply Request(RemoteService& remote, uint16_t code, std::initializer_list<Field> fields);

// Request, then the status: a negative status raises its complement. A reply
// that holds only a status has nothing more to decode.
int32_t RequestStatus(RemoteService& remote, uint16_t code, std::initializer_list<Field> fields);

// Read data handed to the caller as a temporary block of the running call.
struct Block {
  int32_t length = 0;
  void* data = nullptr;  // never null, also for length 0
};

// The data result of `reply` (status already accepted) copied into a new
// temporary block of exactly its length, made also for length 0.
Block CopyToBlock(const framing::Reply& reply);

// The capacity a request announces for a caller's buffer of `size` bytes at
// `buffer`: 0 for a null buffer (nothing can be copied there), at most the
// largest u32 (announcing less than there is stays safe).
uint32_t AnnouncedCapacity(const void* buffer, size_t size);

// Data into a caller's buffer whose capacity the request announced: with the
// needed-length rule (status -47: the needed length goes to *length, then 46
// is raised), otherwise the data's length goes to *length and the bytes to
// `buffer`. Data longer than `capacity` is 180.
void CopyToBuffer(const framing::Reply& reply, void* buffer, uint32_t capacity, size_t* length);
void CopyToBuffer(const framing::Reply& reply, void* buffer, uint32_t capacity, int32_t* length);

}  // namespace velk::remote
