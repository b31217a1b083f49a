/*
 * Builds request frames field by field in a reusable buffer and decodes reply bodies in place.
 * BeginRequest comes first, reserving the whole declared size and writing the header; the Put
 * functions then advance `written` through Claim, and FinishRequest releases the frame only when
 * it is exactly full. On the reply side RequireBody checks the length ahead of the fixed-offset
 * reads. The result readers do not look at the status, so callers check that first.
 */
#include "common/framing.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "base/coding.h"
#include "base/error.h"

namespace velk::framing {
namespace {

constexpr uint64_t kU32Limit = std::numeric_limits<uint32_t>::max();
// A status is the bitwise complement of its error number: ~46 is -47, and `~status` below turns
// -47 back into 46.
constexpr int32_t kNeededLengthStatus = ReturnCodeOf(kErrStringLength);  // -47

static_assert(kRequestHeaderSize == 4 + 2 + 2);
static_assert(kKeepAliveFrame.size() == kRequestHeaderSize);
static_assert(kMaxReplyLength >= 65535 + 64, "a reply must hold the largest record");
// Zero is the number the keep-alive frame carries, so the counter wraps from 65535 to 1.
static_assert(NextSequenceNumber(65535) == 1);
static_assert(NextSequenceNumber(0) == 1);

// Claims `count` bytes at the end of the request, or raises 180 when they do
// not fit into what remains of the declared frame.
uint8_t* Claim(RequestBuffer& request, uint64_t count) {
  // BeginRequest and this check keep written <= frameSize, so the subtraction cannot wrap, whereas
  // written + count could. With a frame of 20 and 8 written, 12 more bytes fit and 13 raise.
  if (count > request.frameSize - request.written) RaiseError(kErrBadMessage);
  uint8_t* at = request.buffer.data() + request.written;
  request.written += static_cast<size_t>(count);
  return at;
}

// Puts a u32 count and `count` bytes as one field: both or nothing.
void PutCounted(RequestBuffer& request, const void* bytes, uint64_t count) {
  if (count > kU32Limit) RaiseError(kErrBadMessage);  // data <= UINT32_MAX
  // One claim covers the length and the bytes, so a field that does not fit leaves `written` as it
  // was. The sum is 64-bit and cannot wrap.
  uint8_t* at = Claim(request, 4 + count);
  velk::PutU32(at, static_cast<uint32_t>(count));
  // A missing text arrives here as a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (count != 0) std::memcpy(at + 4, bytes, static_cast<size_t>(count));
}

void RequireBody(const Reply& reply, size_t length) {
  if (reply.length < length || (length != 0 && reply.body == nullptr)) RaiseError(kErrBadMessage);
}

// The status, with the needed length (body offset 4) read when the status is
// -47. Leaves the raising of the status to the caller.
int32_t StatusAndNeeded(const Reply& reply, uint32_t* needed) {
  RequireBody(reply, 4);
  const int32_t status = static_cast<int32_t>(velk::GetU32(reply.body));
  if (status == kNeededLengthStatus) {
    // Only this status needs the second word; a 4-byte body is enough for the others, and `needed`
    // then stays as the caller set it.
    RequireBody(reply, 8);
    *needed = velk::GetU32(reply.body + 4);
  }
  return status;
}

}  // namespace

// Must agree with what PutText writes, or FinishRequest refuses the frame: nullptr takes 4 bytes,
// "" takes 5 and "abc" takes 8.
uint64_t TextFieldSize(const char* text) {
  return text == nullptr ? 4 : 4 + std::strlen(text) + 1;
}

uint64_t DataFieldSize(int64_t length) {
  return 4 + (length < 0 ? 0 : static_cast<uint64_t>(length));
}

ByteBuffer::~ByteBuffer() { std::free(bytes_); }

// The source is left empty with capacity 0, so its destructor frees nothing and a later Reserve
// allocates afresh.
ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  // Without this test a self-move would free the block and then keep the dangling pointer.
  if (this != &other) {
    std::free(bytes_);
    bytes_ = std::exchange(other.bytes_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

bool ByteBuffer::Reserve(size_t capacity) {
  if (capacity <= capacity_) return true;
  // The result goes into a separate pointer because a failed realloc leaves the old block
  // allocated and still owned here. A successful one may move the block, so pointers taken from
  // data() earlier become invalid.
  void* grown = std::realloc(bytes_, capacity);
  if (grown == nullptr) return false;
  bytes_ = static_cast<uint8_t*>(grown);
  capacity_ = capacity;
  return true;
}

void BeginRequest(RequestBuffer& request, uint16_t code, uint64_t size) {
  // The frame length (size - 4) must fit its u32 field: data <= UINT32_MAX.
  if (size < kRequestHeaderSize || size - 4 > kU32Limit) RaiseError(kErrBadMessage);
  // The first test matters where size_t is 32 bits wide: the cast would otherwise shorten the size
  // and reserve too little.
  if (size > std::numeric_limits<size_t>::max() || !request.buffer.Reserve(static_cast<size_t>(size))) {
    RaiseError(kErrNoMemory);
  }
  request.sequenceNumber = NextSequenceNumber(request.sequenceNumber);
  request.frameSize = static_cast<size_t>(size);
  request.written = kRequestHeaderSize;
  uint8_t* header = request.buffer.data();
  // The velk:: prefix selects the functions that store at an address; those of the same name in
  // this namespace append a field. A request with one u32 field has size 12 and announces 8.
  velk::PutU32(header, static_cast<uint32_t>(size - 4));
  velk::PutU16(header + 4, request.sequenceNumber);
  velk::PutU16(header + 6, code);
}

void PutU8(RequestBuffer& request, uint8_t value) { *Claim(request, 1) = value; }

void PutU16(RequestBuffer& request, uint16_t value) { velk::PutU16(Claim(request, 2), value); }

void PutU32(RequestBuffer& request, uint32_t value) { velk::PutU32(Claim(request, 4), value); }

void PutU64(RequestBuffer& request, uint64_t value) { velk::PutU64(Claim(request, 8), value); }

void PutText(RequestBuffer& request, const char* text) {
  if (text == nullptr) {
    PutCounted(request, nullptr, 0);
  } else {
    PutCounted(request, text, std::strlen(text) + 1);  // with its terminating zero
  }
}

void PutData(RequestBuffer& request, const void* bytes, int64_t length) {
  if (length < 0 || (bytes == nullptr && length != 0)) RaiseError(kErrBadMessage);
  PutCounted(request, bytes, static_cast<uint64_t>(length));
}

std::span<const uint8_t> FinishRequest(const RequestBuffer& request) {
  // A request never begun has both sizes at 0, which would compare equal, so the header size is
  // tested as well.
  if (request.frameSize < kRequestHeaderSize || request.written != request.frameSize) {
    RaiseError(kErrBadMessage);
  }
  return {request.buffer.data(), request.frameSize};
}

int32_t ReplyStatus(const Reply& reply) {
  RequireBody(reply, 4);
  const int32_t status = static_cast<int32_t>(velk::GetU32(reply.body));
  if (status < 0) RaiseError(~status);
  return status;
}

OrMiss<int32_t> ReplyStatusOrMiss(const Reply& reply) {
  RequireBody(reply, 4);
  const int32_t status = static_cast<int32_t>(velk::GetU32(reply.body));
  // The miss carries the same number that would otherwise be raised: -12 becomes 11 and -3 becomes
  // 2.
  if (status == ReturnCodeOf(kErrNotFound) || status == ReturnCodeOf(kErrEndOfFile)) return Miss(~status);
  if (status < 0) RaiseError(~status);
  return status;
}

int32_t ReplyStatus(const Reply& reply, size_t* neededLength) {
  uint32_t needed = 0;
  const int32_t status = StatusAndNeeded(reply, &needed);
  if (status == kNeededLengthStatus) {
    *neededLength = needed;
    // The length is stored before this call because raising leaves the function.
    RaiseError(kErrStringLength);
  }
  if (status < 0) RaiseError(~status);
  return status;
}

int32_t ReplyStatus(const Reply& reply, int32_t* neededLength) {
  uint32_t needed = 0;
  const int32_t status = StatusAndNeeded(reply, &needed);
  if (status == kNeededLengthStatus) {
    // Tested before the store, so an unusable length leaves *neededLength untouched.
    if (needed > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
      RaiseError(kErrBadMessage);
    }
    *neededLength = static_cast<int32_t>(needed);
    RaiseError(kErrStringLength);
  }
  if (status < 0) RaiseError(~status);
  return status;
}

uint32_t ReplyU32(const Reply& reply) {
  RequireBody(reply, 8);
  return velk::GetU32(reply.body + 4);
}

// The cast keeps the bit pattern, so 0xFFFFFFFF reads as -1.
int32_t ReplyI32(const Reply& reply) { return static_cast<int32_t>(ReplyU32(reply)); }

uint64_t ReplyU64(const Reply& reply) {
  RequireBody(reply, 12);
  return velk::GetU64(reply.body + 4);
}

std::span<const uint8_t> ReplyData(const Reply& reply) {
  RequireBody(reply, 8);
  const uint32_t count = velk::GetU32(reply.body + 4);
  // The body is known to hold 8 bytes, so the subtraction cannot wrap. A body of 20 bytes allows a
  // count of up to 12; bytes left over are ignored.
  if (count > reply.length - 8) RaiseError(kErrBadMessage);
  return {reply.body + 8, count};
}

std::span<const uint8_t> ReplyData(const Reply& reply, uint64_t capacity) {
  const std::span<const uint8_t> data = ReplyData(reply);
  // The count has already been checked against the body; this second bound protects the caller's
  // buffer.
  if (data.size() > capacity) RaiseError(kErrBadMessage);
  return data;
}

}  // namespace velk::framing
