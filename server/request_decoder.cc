#include "server/request_decoder.h"

#include <array>
#include <cstring>

#include "common/operation_codes.h"
#include "base/coding.h"

namespace velk::server {
namespace {

using K = FieldKind;
constexpr K C = K::kU32;  // a server channel
constexpr K U8 = K::kU8, U16 = K::kU16, U32 = K::kU32, U64 = K::kU64, T = K::kText,
            D = K::kData;

struct Layout {
  bool served = false;
  std::array<FieldKind, 9> kinds{};
  uint8_t count = 0;
};

template <class... Kinds>
constexpr Layout Fields(Kinds... kinds) {
  Layout layout{true, {kinds...}, static_cast<uint8_t>(sizeof...(kinds))};
  return layout;
}

// One row per operation code, in catalogue order.
constexpr std::array<Layout, 46> kLayouts = {
    Fields(C),                                   // 0 close
    Fields(C, U32, U32),                         // 1 dictionary read
    Fields(C, U32),                              // 2 dictionary remove
    Fields(C, U32, D),                           // 3 dictionary write
    Fields(T),                                   // 4 erase
    Fields(C, U32),                              // 5 execute direction
    Fields(T, U16, U32, U32, U32, T, U32, U32, U8),  // 6 file create
    Fields(C),                                   // 7 file lock
    Fields(C),                                   // 8 file unlock
    Fields(C),                                   // 9 flush
    Fields(C, U32, U16),                         // 10 dictionary info
    Fields(C, U16),                              // 11 file info
    Fields(C, U32, U32, U16),                    // 12 get key
    Fields(C, U32),                              // 13 key layout
    Fields(C, D, U32),                           // 14 key position
    Fields(U16),                                 // 15 get library option
    Fields(C, U32),                              // 16 next position
    Layout{},                                    // 17 never sent
    Fields(C, U32),                              // 18 raw key layout
    Fields(C, U32),                              // 19 record number
    Fields(U16),                                 // 20 get service option
    Fields(C, U64, U16),                         // 21 index read
    Fields(C, U64),                              // 22 index remove
    Fields(C, D, U64, U32),                      // 23 index write
    Fields(),                                    // 24 keep-alive
    Fields(C, D, U32, U16),                      // 25 key read
    Fields(C, D),                                // 26 key remove
    Fields(C, D, U32),                           // 27 key seek
    Fields(C, D, D, U32),                        // 28 key write
    Fields(T, U16, T, T, U32),                   // 29 open
    Fields(C, U32),                              // 30 password copy
    Fields(C),                                   // 31 password remove
    Fields(C, D, U8),                            // 32 password set
    Fields(C, U64),                              // 33 position seek
    Fields(T, T),                                // 34 client set-up
    Fields(C),                                   // 35 purge
    Fields(C, U16),                              // 36 read
    Fields(C, U32, U32, U16),                    // 37 record read
    Fields(C, U32, U32),                         // 38 record remove
    Fields(C),                                   // 39 record unlock
    Fields(C),                                   // 40 remove
    Fields(C, U64, U16),                         // 41 set file time
    Fields(U16, U32),                            // 42 set library option
    Fields(U16, U32),                            // 43 set service option
    Fields(C, D, U32),                           // 44 write
    Fields(C, U16),                              // 45 get file time
};

size_t WidthOf(FieldKind kind) {
  switch (kind) {
    case K::kU8: return 1;
    case K::kU16: return 2;
    case K::kU64: return 8;
    default: return 4;
  }
}

// Decodes one field at `at`; false when it does not fit or a text is bad.
bool DecodeField(FieldKind kind, std::span<const uint8_t> body, size_t& at, DecodedField& field) {
  field.kind = kind;
  const size_t width = WidthOf(kind);
  if (body.size() - at < width) return false;
  const uint8_t* p = body.data() + at;
  at += width;
  switch (kind) {
    case K::kU8: field.value = p[0]; return true;
    case K::kU16: field.value = GetU16(p); return true;
    case K::kU32: field.value = GetU32(p); return true;
    case K::kU64: field.value = GetU64(p); return true;
    case K::kText:
    case K::kData: break;
  }
  const uint32_t length = GetU32(p);
  if (body.size() - at < length) return false;
  const std::span<const uint8_t> bytes = body.subspan(at, length);
  at += length;
  if (kind == K::kData) {
    field.bytes = bytes;
    field.present = true;
    return true;
  }
  if (length == 0) return true;  // a missing text
  if (bytes[length - 1] != 0) return false;
  if (std::memchr(bytes.data(), 0, length - 1) != nullptr) return false;
  field.bytes = bytes.first(length - 1);
  field.present = true;
  return true;
}

}  // namespace

bool IsServedOperation(uint16_t operation) {
  return operation < kLayouts.size() && kLayouts[operation].served;
}

std::span<const FieldKind> FieldsOf(uint16_t operation) {
  if (!IsServedOperation(operation)) return {};
  const Layout& layout = kLayouts[operation];
  return {layout.kinds.data(), layout.count};
}

DecodeOutcome DecodeRequest(std::span<const uint8_t> body, DecodedRequest& request) {
  request.fields.clear();
  request.sequence = GetU16(body.data());
  request.operation = GetU16(body.data() + 2);
  if (request.operation == framing::kOpKeepAlive) {
    // A keep-alive carries nothing the server reads; a body is ignored.
    return request.sequence == 0 ? DecodeOutcome::kKeepAlive : DecodeOutcome::kUnknown;
  }
  if (request.sequence == 0) return DecodeOutcome::kBadSequence;
  if (!IsServedOperation(request.operation)) return DecodeOutcome::kUnknown;
  size_t at = 4;
  for (FieldKind kind : FieldsOf(request.operation)) {
    DecodedField field;
    if (!DecodeField(kind, body, at, field)) return DecodeOutcome::kMalformed;
    request.fields.push_back(field);
  }
  return at == body.size() ? DecodeOutcome::kRequest : DecodeOutcome::kMalformed;
}

}  // namespace velk::server
