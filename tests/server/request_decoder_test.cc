// The server's request decoder on its own (a pure function): for one valid
// frame of every served operation, every truncation and many random byte
// changes decode to an outcome without reading past the frame (the address
// sanitizer watches), and a decoded request always accounts for every byte.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "server/raw_client.h"
#include "server/request_decoder.h"

namespace velk::testing {
namespace {

using server::DecodedRequest;
using server::DecodeOutcome;
using server::FieldKind;

// A valid frame body (after the length field) of `operation`, its fields
// filled in order by kind.
std::vector<uint8_t> ValidBody(uint16_t operation) {
  Frame frame(7, operation);
  for (FieldKind kind : server::FieldsOf(operation)) {
    switch (kind) {
      case FieldKind::kU8: frame.U8(1); break;
      case FieldKind::kU16: frame.U16(2); break;
      case FieldKind::kU32: frame.U32(3); break;
      case FieldKind::kU64: frame.U64(4); break;
      case FieldKind::kText: frame.Text("name.dat"); break;
      case FieldKind::kData: frame.Data("some bytes"); break;
    }
  }
  const Bytes whole = frame.Build();
  return std::vector<uint8_t>(whole.begin() + 4, whole.end());
}

// Decodes a copy of exactly `size` bytes on the heap, so that a read past
// the end is caught; the request points into that copy until the next call.
DecodeOutcome Decode(const std::vector<uint8_t>& body, size_t size, DecodedRequest& request) {
  static std::vector<uint8_t> exact;
  exact = std::vector<uint8_t>(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(size));
  return server::DecodeRequest(exact, request);
}

TEST(RequestDecoder, EveryOperationsValidFrameDecodesAndNoDamagedOneOverreads) {
  std::mt19937 random(42);
  for (uint16_t operation = 0; operation <= 45; ++operation) {
    if (!server::IsServedOperation(operation) || operation == 24) continue;
    const std::vector<uint8_t> body = ValidBody(operation);
    DecodedRequest request;
    ASSERT_EQ(Decode(body, body.size(), request), DecodeOutcome::kRequest) << operation;
    EXPECT_EQ(request.sequence, 7);
    EXPECT_EQ(request.operation, operation);
    EXPECT_EQ(request.fields.size(), server::FieldsOf(operation).size());
    for (size_t size = 4; size < body.size(); ++size) {
      EXPECT_EQ(Decode(body, size, request), DecodeOutcome::kMalformed) << operation << " cut at " << size;
    }
    std::vector<uint8_t> longer = body;
    longer.push_back(0);
    EXPECT_EQ(Decode(longer, longer.size(), request), DecodeOutcome::kMalformed) << operation;
    for (int round = 0; round < 300; ++round) {
      std::vector<uint8_t> damaged = body;
      for (int flips = 1 + static_cast<int>(random() % 3); flips > 0; --flips) {
        damaged[4 + random() % (damaged.size() - 4)] = static_cast<uint8_t>(random());
      }
      const DecodeOutcome outcome = Decode(damaged, damaged.size(), request);
      EXPECT_TRUE(outcome == DecodeOutcome::kRequest || outcome == DecodeOutcome::kMalformed) << operation;
    }
  }
}

TEST(RequestDecoder, TheHeaderDecidesBeforeTheFields) {
  struct Case {
    uint16_t sequence, operation;
    DecodeOutcome outcome;
  };
  const Case cases[] = {
      {0, 24, DecodeOutcome::kKeepAlive},   {9, 24, DecodeOutcome::kUnknown},
      {0, 25, DecodeOutcome::kBadSequence}, {3, 17, DecodeOutcome::kUnknown},
      {3, 46, DecodeOutcome::kUnknown},     {3, 65535, DecodeOutcome::kUnknown},
  };
  for (const Case& c : cases) {
    const Bytes whole = Frame(c.sequence, c.operation).Build();
    const std::vector<uint8_t> body(whole.begin() + 4, whole.end());
    DecodedRequest request;
    EXPECT_EQ(Decode(body, body.size(), request), c.outcome) << c.sequence << "/" << c.operation;
  }
  // A missing text is a null pointer; the empty text is "".
  const Bytes whole = Frame(5, 34).Text(nullptr).Text("").Build();
  const std::vector<uint8_t> body(whole.begin() + 4, whole.end());
  DecodedRequest request;
  ASSERT_EQ(Decode(body, body.size(), request), DecodeOutcome::kRequest);
  EXPECT_EQ(request.fields[0].Text(), nullptr);
  ASSERT_NE(request.fields[1].Text(), nullptr);
  EXPECT_STREQ(request.fields[1].Text(), "");
}

}  // namespace
}  // namespace velk::testing
