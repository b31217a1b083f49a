// Decoding of request frames as the file server receives them: bytes in, a
// decoded request or a refusal out. Pure: no sockets, no state, no library
// calls, so that it can be fuzzed on its own.
//
// A frame is the u32 length field followed by that many bytes: u16 sequence
// number, u16 operation code, then the operation's fields in catalogue order
// (common/framing.h describes the field kinds). Every field of an operation
// must be present, each text must end in its one zero byte with no zero
// before it, and nothing may follow the last field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velk::server {

// The statuses the server itself makes for a frame it cannot serve.
inline constexpr int32_t kStatusMalformed = -181;    // fields do not decode
inline constexpr int32_t kStatusUnsupported = -100;  // no such operation
inline constexpr int32_t kStatusRefused = -62;       // not authorised
inline constexpr int32_t kStatusNoRoom = -34;        // a server limit
inline constexpr int32_t kStatusPathRefused = -11;   // a path outside the root

inline constexpr uint32_t kMinFrameLength = 4;
// The largest frame length a configuration may allow.
inline constexpr uint32_t kHardMaxFrameLength = 16u * 1024u * 1024u;

enum class FieldKind : uint8_t { kU8, kU16, kU32, kU64, kText, kData };

struct DecodedField {
  FieldKind kind = FieldKind::kU32;
  uint64_t value = 0;  // the integer kinds
  // Text: the characters without their zero, `present` false for a missing
  // text. Data: the raw bytes. Both point into the frame.
  std::span<const uint8_t> bytes;
  bool present = false;

  // A text as a C string (its zero follows the span in the frame), or null.
  const char* Text() const {
    return present ? reinterpret_cast<const char*>(bytes.data()) : nullptr;
  }
};

struct DecodedRequest {
  uint16_t sequence = 0;
  uint16_t operation = 0;
  std::vector<DecodedField> fields;
};

enum class DecodeOutcome {
  kRequest,    // a request of a known operation whose fields all decoded
  kKeepAlive,  // operation 24 with sequence 0: no reply
  kMalformed,  // fields that do not decode: reply kStatusMalformed
  kUnknown,    // an operation that is not served: reply kStatusUnsupported
  kBadSequence,  // sequence 0 on another operation: the stream is not trusted
};

// Decodes the bytes after the length field (`body`, at least 4 bytes: the
// caller has refused shorter frames). The sequence number and operation are
// filled for every outcome.
DecodeOutcome DecodeRequest(std::span<const uint8_t> body, DecodedRequest& request);

// The field kinds of operation `operation`, empty for one without fields
// and for one that is not served (see IsServedOperation).
std::span<const FieldKind> FieldsOf(uint16_t operation);
bool IsServedOperation(uint16_t operation);

}  // namespace velk::server
