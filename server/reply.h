// Building one reply frame: u32 length, u16 sequence number, i32 status,
// then the operation's result fields (big-endian, as in common/framing.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/coding.h"

namespace velk::server {

// The largest reply length field the client accepts.
inline constexpr size_t kMaxReplyLength = 16u * 1024u * 1024u;

class ReplyBuilder {
 public:
  // Starts a reply to `sequence` with status 0; the bytes of an earlier
  // reply are dropped, the buffer's capacity is kept.
  void Begin(uint16_t sequence) {
    bytes_.assign(10, 0);
    PutU16(bytes_.data() + 4, sequence);
  }
  void Status(int32_t status) {
    PutU32(bytes_.data() + 6, static_cast<uint32_t>(status));
    bytes_.resize(10);  // a failure carries no result fields
  }
  int32_t status() const {
    return static_cast<int32_t>(GetU32(bytes_.data() + 6));
  }
  void U32(uint32_t value) { Put(value, 4); }
  void U64(uint64_t value) { Put(value, 8); }
  void Data(std::span<const uint8_t> data) {
    U32(static_cast<uint32_t>(data.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
  }
  void Data(const void* data, size_t length) {
    Data(std::span<const uint8_t>(static_cast<const uint8_t*>(data), length));
  }
  // The finished frame with its length field set. A reply that would pass
  // the client's bound becomes status -34 instead.
  std::span<const uint8_t> Finish() {
    if (bytes_.size() - 4 > kMaxReplyLength) Status(-34);
    PutU32(bytes_.data(), static_cast<uint32_t>(bytes_.size() - 4));
    return bytes_;
  }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  void Put(uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  std::vector<uint8_t> bytes_;
};

}  // namespace velk::server
