// Protocol steps for scripted test peers of the remote service: the token
// handshake, request frames (with keep-alive frames counted and skipped) and
// replies, all seen from the server side of a loopback connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "remote/loopback_server.h"

namespace velk::testing {

inline std::string Be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline std::string Be32(uint32_t v) { return Be16(static_cast<uint16_t>(v >> 16)) + Be16(static_cast<uint16_t>(v)); }
inline std::string Be64(uint64_t v) { return Be32(static_cast<uint32_t>(v >> 32)) + Be32(static_cast<uint32_t>(v)); }

inline uint64_t LoadBe(const std::string& bytes) {
  uint64_t value = 0;
  for (const char c : bytes) value = (value << 8) | static_cast<uint8_t>(c);
  return value;
}

// Reads the client's 8-byte token and sends `answer`. The token read, or
// nullopt when the client sent none.
inline std::optional<uint64_t> AnswerHandshake(PeerStream& stream, uint64_t answer) {
  const std::string token = stream.Read(8);
  if (token.size() != 8) return std::nullopt;
  stream.Write(Be64(answer));
  return LoadBe(token);
}

struct Frame {
  std::string raw;  // the whole frame, length field included
  uint16_t sequence = 0;
  uint16_t operation = 0;
};

// The next frame of any kind, or nullopt at the end of the stream.
inline std::optional<Frame> NextFrame(PeerStream& stream) {
  const std::string length = stream.Read(4);
  if (length.size() != 4) return std::nullopt;
  const uint32_t rest = static_cast<uint32_t>(LoadBe(length));
  if (rest < 4 || rest > (1u << 24)) return std::nullopt;
  const std::string body = stream.Read(rest);
  if (body.size() != rest) return std::nullopt;
  Frame frame{length + body, static_cast<uint16_t>(LoadBe(body.substr(0, 2))),
              static_cast<uint16_t>(LoadBe(body.substr(2, 2)))};
  return frame;
}

// The next request, skipping keep-alive frames (counted in `keepAlives`).
inline std::optional<Frame> NextRequest(PeerStream& stream, std::atomic<int>* keepAlives = nullptr) {
  for (;;) {
    std::optional<Frame> frame = NextFrame(stream);
    if (!frame || frame->operation != 24 || frame->sequence != 0) return frame;
    if (keepAlives != nullptr) ++*keepAlives;
  }
}

// Sends a reply frame: length (2 + body), sequence number, body.
inline bool SendReply(PeerStream& stream, uint16_t sequence, const std::string& body) {
  return stream.Write(Be32(static_cast<uint32_t>(2 + body.size())) + Be16(sequence) + body);
}

inline std::string Status(int32_t status) { return Be32(static_cast<uint32_t>(status)); }

}  // namespace velk::testing
