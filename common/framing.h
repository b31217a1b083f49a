// Message framing of the remote file-server protocol: building request
// frames in a reusable buffer and validating and decoding reply bodies.
//
// This module is pure: bytes in, messages out. It never touches a socket;
// the connection layer sends what a RequestBuffer holds and reads replies into
// a ReplyBuffer.
//
// Every integer on the wire is big-endian.
//
// Request frame:
//   offset  width  field
//   0       4      u32 frame length: bytes that follow this field (size - 4)
//   4       2      u16 sequence number, 1..65535 (never 0)
//   6       2      u16 operation code (common/operation_codes.h)
//   8       ...    the operation's fields, in order
//
// Reply frame:
//   offset  width  field
//   0       4      u32 reply length: bytes that follow this field (2 + body)
//   4       2      u16 sequence number of the request answered, or 0
//   6       ...    body: i32 status, then the operation's result fields
// Offsets used by the Reply* functions below are counted from the body.
//
// Field kinds:
//   u8 1 byte; u16 2; u32/i32 4; u64 8 (a signed 32-bit value is
//   sign-extended first); text: u32 N then N bytes, the characters and their
//   terminating zero (a missing text is N = 0 and no bytes, the empty text is
//   N = 1 and one zero byte); data: u32 N then N raw bytes.
//
// Failures are raised with velk::RaiseError:
//   33  a buffer cannot grow;
//   180 a field does not fit the declared frame, a length does not fit in 32
//       bits ("data <= UINT32_MAX") or is negative, or a reply is too short or
//       otherwise malformed for what is read from it;
//   the complement of a negative reply status (46 with the needed-length rule).
// After any failure the buffers stay usable at their (possibly grown) size and
// the sequence number keeps counting.
//
// Thread safety: none of its own. A buffer belongs to one service, on which
// one call runs at a time; the functions keep no state elsewhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/or_miss.h"
#include "common/operation_codes.h"

namespace velk::framing {

// Size of each buffer when a remote service is created.
inline constexpr size_t kInitialBufferCapacity = 1024;

inline constexpr size_t kRequestHeaderSize = 8;
inline constexpr size_t kReplyLengthFieldSize = 4;
inline constexpr size_t kReplySequenceFieldSize = 2;

// Bounds on the reply length field (the bytes after it). Below 2 there is not
// even a sequence number. The upper bound lies far above the largest valid
// reply (a record of at most 65,535 bytes plus a few result fields, or a key
// layout or dictionary block) so that no valid reply reaches it, while a
// corrupt or hostile length cannot make the client allocate gigabytes.
inline constexpr uint32_t kMinReplyLength = 2;
inline constexpr uint32_t kMaxReplyLength = 16u * 1024u * 1024u;

// True when a reply length field announces a frame the client accepts.
constexpr bool ReplyLengthAcceptable(uint32_t length) {
  return length >= kMinReplyLength && length <= kMaxReplyLength;
}

// The keep-alive frame: frame length 4, sequence number 0, operation 24, no
// fields. The server sends no reply to it.
inline constexpr std::array<uint8_t, 8> kKeepAliveFrame = {0, 0, 0, 4, 0, 0, 0, kOpKeepAlive};

// Field sizes, for computing the size passed to BeginRequest. Sizes are
// 64-bit so that a sum of fields cannot wrap; BeginRequest checks the total.
inline constexpr uint64_t kU8FieldSize = 1;
inline constexpr uint64_t kU16FieldSize = 2;
inline constexpr uint64_t kU32FieldSize = 4;
inline constexpr uint64_t kU64FieldSize = 8;
// 4 + the text length + 1, or 4 for a missing text (nullptr).
uint64_t TextFieldSize(const char* text);
// 4 + length; a negative length is counted as 0 (PutData refuses it).
uint64_t DataFieldSize(int64_t length);

// The sequence number that follows `current`: current + 1, skipping 0.
constexpr uint16_t NextSequenceNumber(uint16_t current) {
  const uint16_t next = static_cast<uint16_t>(current + 1);
  return next == 0 ? 1 : next;
}

// A growable byte buffer that keeps its size: it grows only to exactly the
// size asked for and never shrinks. Owns its bytes; movable, not copyable.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Grows the buffer to exactly `capacity` bytes when it is smaller; keeps
  // the bytes it holds. Returns false, with the buffer unchanged, when the
  // memory cannot be had. Never raises.
  bool Reserve(size_t capacity);

  uint8_t* data() { return bytes_; }
  const uint8_t* data() const { return bytes_; }
  size_t capacity() const { return capacity_; }

 private:
  uint8_t* bytes_ = nullptr;
  size_t capacity_ = 0;
};

// The buffer in which a service builds its requests, with the service's
// sequence counter. The counter starts at 0, so the first request carries 1.
struct RequestBuffer {
  ByteBuffer buffer;
  uint16_t sequenceNumber = 0;  // the number of the request built last
  size_t frameSize = 0;         // whole size declared by BeginRequest
  size_t written = 0;           // bytes put so far, header included
};

// Starts a request of `size` bytes in all (the 8-byte header plus every
// field) with operation `code`. Grows the buffer to exactly `size` when it is
// smaller (error 33 when it cannot, before a sequence number is taken), then
// writes the header with the next sequence number, which stays taken even
// when the request is never sent. Error 180 when size is below 8 or the frame
// length does not fit in 32 bits.
void BeginRequest(RequestBuffer& request, uint16_t code, uint64_t size);

// Append one field each, in the order the operation defines. A field that
// does not fit into what remains of the declared frame raises 180 and writes
// nothing. PutText(nullptr) sends a missing text. PutData raises 180 for a
// negative length, a length above 4,294,967,295, or a null pointer with a
// non-zero length. PutU64 of a signed 32-bit quantity must be given the
// sign-extended value (static_cast<uint64_t>(int64_t{v})).
void PutU8(RequestBuffer& request, uint8_t value);
void PutU16(RequestBuffer& request, uint16_t value);
void PutU32(RequestBuffer& request, uint32_t value);
void PutU64(RequestBuffer& request, uint64_t value);
void PutText(RequestBuffer& request, const char* text);
void PutData(RequestBuffer& request, const void* bytes, int64_t length);

// The finished frame, ready to send. Raises 180 when fewer bytes were put
// than BeginRequest declared, so that stale bytes of an earlier request are
// never sent. The span stays valid until the buffer is next changed.
std::span<const uint8_t> FinishRequest(const RequestBuffer& request);

// The buffer into which a service reads reply bodies. The connection layer
// grows it to exactly the announced reply length when a reply does not fit.
using ReplyBuffer = ByteBuffer;

// A view of one reply body (status first) of `length` bytes. It points into
// the reply buffer and is valid until the next exchange on the service.
struct Reply {
  const uint8_t* body = nullptr;
  size_t length = 0;
};

// The status at body offset 0. Needs 4 bytes, else 180. A negative status
// raises its complement; 0 or more is returned.
int32_t ReplyStatus(const Reply& reply);

// ReplyStatus for the replies of lookups: a status of -12 (not found) or -3
// (end of file) is handed back as a miss, as the local engines hand it
// back; any other negative status raises its complement.
OrMiss<int32_t> ReplyStatusOrMiss(const Reply& reply);

// ReplyStatus with the needed-length rule, for replies whose data go into a
// buffer of the caller: a status of -47 means that buffer is too small and
// the u32 at body offset 4 is the length needed. It is stored in
// *neededLength, then error 46 is raised; a -47 body shorter than 8 bytes is
// 180 instead. The int32_t form raises 180 for a needed length above
// 2,147,483,647, which it cannot store. Other statuses as ReplyStatus.
int32_t ReplyStatus(const Reply& reply, size_t* neededLength);
int32_t ReplyStatus(const Reply& reply, int32_t* neededLength);

// Result fields at body offset 4. A u32 or i32 needs a body of 8 bytes, a u64
// one of 12; else 180. Further bytes are ignored.
uint32_t ReplyU32(const Reply& reply);
int32_t ReplyI32(const Reply& reply);
uint64_t ReplyU64(const Reply& reply);

// The data result: u32 N at body offset 4 and N bytes at offset 8. Raises 180
// when the body is shorter than 8 bytes or holds fewer than N bytes after the
// length. The span points into the reply buffer (valid until the next
// exchange); the caller copies it out, into a temporary block or its own
// buffer, before its call returns. N = 0 gives an empty span.
std::span<const uint8_t> ReplyData(const Reply& reply);

// ReplyData for data that go into a caller's buffer whose capacity the
// request announced: N above `capacity` also raises 180.
std::span<const uint8_t> ReplyData(const Reply& reply, uint64_t capacity);

}  // namespace velk::framing
