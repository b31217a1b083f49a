/*
 * Checks protocol frames byte for byte in both directions. A request goes through BeginRequest,
 * which takes a sequence number and the declared total size, then the Put calls, then
 * FinishRequest, which hands out the frame only when the fields fill that size exactly. A reply is
 * a body given as hex text, decoded by the Reply functions, with the status read first and a
 * negative one raised as an Error. Two tables drive most cases; the separate tests cover what
 * lasts from one request to the next, namely the sequence number and the grown buffer, and the
 * limits on sizes.
 */
#include "common/framing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"

namespace velk::framing {
namespace {

using Bytes = std::vector<uint8_t>;

// "00 0A ff" -> {0x00, 0x0a, 0xff}; characters in quotes stand for themselves.
Bytes Hex(const std::string& text) {
  // Tokens are split at white space, so an empty text gives no bytes, which the EmptyBody case
  // relies on.
  Bytes out;
  std::istringstream in(text);
  std::string token;
  while (in >> token) out.push_back(static_cast<uint8_t>(std::stoul(token, nullptr, 16)));
  return out;
}

// The error number that `action` raises, or -1 when it raises none.
int RaisedBy(const std::function<void()>& action) {
  // Only Error is caught; an exception of another type escapes and fails the test. The -1 for
  // success cannot be 0, because kErrBusy is 0.
  try {
    action();
  } catch (const Error& error) {
    return error.number();
  }
  return -1;
}

// Copies the frame out, so the result stays valid when a later request reuses the buffer. An
// incomplete request raises here, in FinishRequest.
Bytes Sent(const RequestBuffer& request) {
  const std::span<const uint8_t> frame = FinishRequest(request);
  return Bytes(frame.begin(), frame.end());
}

// ---- Building requests ---------------------------------------------------

struct RequestCase {
  // Also becomes the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  uint16_t lastSequence;  // the service's counter before the request
  std::function<void(RequestBuffer&)> build;
  const char* expected;
};

// GoogleTest finds this by argument lookup and prints the name in failures instead of the raw
// bytes of the struct.
void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

class RequestBytesTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestBytesTest, BuildsTheFrame) {
  const RequestCase& c = GetParam();
  RequestBuffer request;
  ASSERT_TRUE(request.buffer.Reserve(kInitialBufferCapacity));
  // BeginRequest advances the counter before using it, so a row with 1 here expects 00 02 in its
  // frame.
  request.sequenceNumber = c.lastSequence;
  c.build(request);
  EXPECT_EQ(Sent(request), Hex(c.expected));
}

// Each expected frame is a 4-byte length, a 2-byte sequence number, a 2-byte operation and the
// fields, all big-endian. The declared size counts the whole frame, but the length on the wire
// leaves out its own four bytes: the first row declares 8 + 4 + 2 = 14 and sends 0A, which is 10.
const RequestCase kRequestCases[] = {
    {"ReadOnChannel5WithSequence2", 1,
     [](RequestBuffer& r) {
       BeginRequest(r, kOpRead, 8 + kU32FieldSize + kU16FieldSize);
       PutU32(r, 5);
       PutU16(r, 0);
     },
     "00 00 00 0A 00 02 00 24 00 00 00 05 00 00"},
    {"MissingText", 0,
     [](RequestBuffer& r) {
       // A missing text is a zero length and nothing more. The next row shows that an empty text
       // differs: its length is 1, for the terminator.
       BeginRequest(r, kOpErase, 8 + TextFieldSize(nullptr));
       PutText(r, nullptr);
     },
     "00 00 00 08 00 01 00 04 00 00 00 00"},
    {"EmptyText", 0,
     [](RequestBuffer& r) {
       BeginRequest(r, kOpErase, 8 + TextFieldSize(""));
       PutText(r, "");
     },
     "00 00 00 09 00 01 00 04 00 00 00 01 00"},
    {"ShortText", 0,
     [](RequestBuffer& r) {
       // The text length includes the terminator, so "abc" counts 4 and the frame is 8 + 4 + 4 =
       // 16 bytes, sent as 0C.
       BeginRequest(r, kOpErase, 8 + TextFieldSize("abc"));
       PutText(r, "abc");
     },
     "00 00 00 0C 00 01 00 04 00 00 00 04 61 62 63 00"},
    {"SequenceWrapsPast65535To1", 65535,
     [](RequestBuffer& r) {
       // The number after 65535 is 1, since 0 is what the keep-alive frame carries.
       BeginRequest(r, kOpFlush, 8 + kU32FieldSize);
       PutU32(r, 0x01020304);
     },
     "00 00 00 08 00 01 00 09 01 02 03 04"},
    {"ClientSetupIsTheFirstRequest", 0,
     [](RequestBuffer& r) {
       BeginRequest(r, kOpClientSetup, 8 + TextFieldSize("u") + TextFieldSize(nullptr));
       PutText(r, "u");
       PutText(r, nullptr);
     },
     "00 00 00 0E 00 01 00 22 00 00 00 02 75 00 00 00 00 00"},
    {"PositionSeekPutsU64BigEndian", 6,
     [](RequestBuffer& r) {
       BeginRequest(r, kOpPositionSeek, 8 + kU32FieldSize + kU64FieldSize);
       PutU32(r, 1);
       PutU64(r, 7);
     },
     "00 00 00 10 00 07 00 21 00 00 00 01 00 00 00 00 00 00 00 07"},
    {"SignExtendedU64AndHighHalfFirst", 0x1233,
     [](RequestBuffer& r) {
       BeginRequest(r, kOpIndexRead, 8 + kU32FieldSize + 2 * kU64FieldSize + kU16FieldSize);
       PutU32(r, 3);
       // The cast keeps the two's complement bits, so -2 goes out as seven FF bytes and FE.
       PutU64(r, static_cast<uint64_t>(int64_t{-2}));
       PutU64(r, 0x0102030405060708ULL);
       PutU16(r, 0xABCD);
     },
     "00 00 00 1A 12 34 00 15 00 00 00 03 FF FF FF FF FF FF FF FE "
     "01 02 03 04 05 06 07 08 AB CD"},
    {"DataFieldHasNoTerminator", 0,
     [](RequestBuffer& r) {
       // Data carries its bare byte count: "xy" takes 4 + 2 bytes, where the same text would take
       // 4 + 3.
       BeginRequest(r, kOpWrite, 8 + kU32FieldSize + DataFieldSize(2) + kU32FieldSize);
       PutU32(r, 9);
       PutData(r, "xy", 2);
       PutU32(r, 1);
     },
     "00 00 00 12 00 01 00 2C 00 00 00 09 00 00 00 02 78 79 00 00 00 01"},
    {"EmptyDataAndU8", 0,
     [](RequestBuffer& r) {
       BeginRequest(r, kOpPasswordSet, 8 + kU32FieldSize + DataFieldSize(0) + kU8FieldSize);
       PutU32(r, 2);
       // Null data is accepted only because the length is 0; with length 3 it is refused, as a
       // later test checks.
       PutData(r, nullptr, 0);
       PutU8(r, 0x7F);
     },
     "00 00 00 0D 00 01 00 20 00 00 00 02 00 00 00 00 7F"},
};

INSTANTIATE_TEST_SUITE_P(Table, RequestBytesTest, ::testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RequestSequenceTest, CountsOnePerRequestAndNeverGivesZero) {
  RequestBuffer request;
  std::vector<uint16_t> seen;
  request.sequenceNumber = 65533;
  for (int i = 0; i < 4; ++i) {
    // The number is taken here and not in FinishRequest, so requests that are never finished still
    // count.
    BeginRequest(request, kOpFlush, 8);
    seen.push_back(request.sequenceNumber);
  }
  EXPECT_EQ(seen, (std::vector<uint16_t>{65534, 65535, 1, 2}));
}

TEST(RequestSequenceTest, ANumberStaysTakenWhenAPutFails) {
  RequestBuffer request;
  BeginRequest(request, kOpFlush, 8 + kU16FieldSize);
  // Only two bytes were declared after the header, so a four-byte field is refused.
  EXPECT_EQ(RaisedBy([&] { PutU32(request, 1); }), kErrBadMessage);
  BeginRequest(request, kOpFlush, 8);
  // The abandoned request used number 1, so this one carries 2.
  EXPECT_EQ(Sent(request), Hex("00 00 00 04 00 02 00 09"));
}

TEST(RequestBufferTest, GrowsToExactlyTheRequestAndReusesTheGrownBuffer) {
  RequestBuffer request;
  ASSERT_TRUE(request.buffer.Reserve(kInitialBufferCapacity));
  const std::string big(2000, 'k');
  BeginRequest(request, kOpErase, 8 + TextFieldSize(big.c_str()));
  PutText(request, big.c_str());
  // Header, length field, then 2000 characters and the terminator: 2013 bytes, with no spare room
  // added.
  EXPECT_EQ(request.buffer.capacity(), 8u + 4u + 2001u);
  EXPECT_EQ(Sent(request).size(), 8u + 4u + 2001u);

  BeginRequest(request, kOpErase, 8 + TextFieldSize("a"));
  PutText(request, "a");
  // The capacity stays at 2013, but the frame ends at its own declared size of 14 bytes.
  EXPECT_EQ(request.buffer.capacity(), 8u + 4u + 2001u);
  EXPECT_EQ(Sent(request), Hex("00 00 00 0A 00 02 00 04 00 00 00 02 61 00"));
}

TEST(RequestBufferTest, RefusesFieldsThatDisagreeWithTheDeclaredSize) {
  RequestBuffer request;
  ASSERT_TRUE(request.buffer.Reserve(kInitialBufferCapacity));
  // The buffer has room, but the frame was declared with one u32 only.
  BeginRequest(request, kOpFlush, 8 + kU32FieldSize);
  // The text needs 4 + 2 bytes and the u64 needs 8, but only 4 were declared. A refused field
  // leaves the request unchanged, which is why the u32 below still fits.
  EXPECT_EQ(RaisedBy([&] { PutText(request, "x"); }), kErrBadMessage);
  EXPECT_EQ(RaisedBy([&] { PutU64(request, 1); }), kErrBadMessage);
  EXPECT_EQ(RaisedBy([&] { FinishRequest(request); }), kErrBadMessage);  // nothing fitted
  PutU32(request, 5);
  // The frame is now full, so even a single byte is too many.
  EXPECT_EQ(RaisedBy([&] { PutU8(request, 1); }), kErrBadMessage);
  EXPECT_EQ(Sent(request), Hex("00 00 00 08 00 01 00 09 00 00 00 05"));
}

TEST(RequestBufferTest, RefusesImpossibleSizesAndLengths) {
  RequestBuffer request;
  // A size must at least cover the 8 header bytes.
  EXPECT_EQ(RaisedBy([&] { BeginRequest(request, kOpFlush, 7); }), kErrBadMessage);
  // Less the four length bytes this is 2^32, the first value that the 32-bit length field cannot
  // hold.
  const uint64_t tooLong = uint64_t{std::numeric_limits<uint32_t>::max()} + 5;
  EXPECT_EQ(RaisedBy([&] { BeginRequest(request, kOpFlush, tooLong); }), kErrBadMessage);
  EXPECT_EQ(request.sequenceNumber, 0) << "a refused size takes no number";
  EXPECT_EQ(RaisedBy([&] { FinishRequest(request); }), kErrBadMessage) << "nothing begun";

  // Leaves room for 64 bytes of fields, so the first two refusals below come from the arguments
  // and not from lack of space.
  BeginRequest(request, kOpWrite, 8 + 64);
  EXPECT_EQ(RaisedBy([&] { PutData(request, "ab", -1); }), kErrBadMessage);
  EXPECT_EQ(RaisedBy([&] { PutData(request, nullptr, 3); }), kErrBadMessage);
  // Cut to 32 bits this would be 0 and pass for an empty field, so the check has to be made on the
  // full 64-bit value.
  const int64_t over32Bits = int64_t{std::numeric_limits<uint32_t>::max()} + 1;
  EXPECT_EQ(RaisedBy([&] { PutData(request, "ab", over32Bits); }), kErrBadMessage);
  EXPECT_EQ(request.written, kRequestHeaderSize) << "a refused field writes nothing";
}

TEST(KeepAliveFrameTest, IsFrameLength4SequenceZeroOperation24) {
  // A bare header: the length 4 counts just the sequence number and the operation, and 18 is hex
  // for 24.
  EXPECT_EQ(Bytes(kKeepAliveFrame.begin(), kKeepAliveFrame.end()), Hex("00 00 00 04 00 00 00 18"));
}

// ---- Reading replies -----------------------------------------------------

enum class Read { kStatus, kU32, kI32, kU64, kData, kDataInto4, kNeededSize, kNeededInt };

struct ReplyCase {
  const char* name;
  // Starts after the six bytes of frame length and sequence number.
  const char* body;  // the reply body, status first
  Read read;
  // A 0 here means kErrBusy is expected, not success.
  int expectedError;       // -1: succeeds
  // Compared only when the decoding succeeds.
  int64_t expectedValue;   // status or result field
  // Null skips the comparison, while an empty string demands that no data came back.
  const char* expectedData;
  int64_t expectedNeeded;  // -1: the needed length stays untouched
};

void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

class ReplyDecodeTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyDecodeTest, DecodesOrRaises) {
  const ReplyCase& c = GetParam();
  const Bytes body = Hex(c.body);
  const Reply reply{body.data(), body.size()};
  int64_t value = 0;
  Bytes data;
  // An arbitrary mark: if it is still there afterwards, the call stored no needed length.
  size_t neededSize = 12345;
  int32_t neededInt = 12345;
  // The results are captured by reference, so a needed length that is stored before the error is
  // raised can still be checked.
  const int error = RaisedBy([&] {
    switch (c.read) {
      case Read::kStatus: value = ReplyStatus(reply); break;
      case Read::kU32: value = ReplyU32(reply); break;
      case Read::kI32: value = ReplyI32(reply); break;
      case Read::kU64: value = static_cast<int64_t>(ReplyU64(reply)); break;
      case Read::kData: {
        // The status is read before the data, so a failed reply raises its own error and its
        // further bytes are never taken for a data length.
        value = ReplyStatus(reply);
        const auto span = ReplyData(reply);
        data.assign(span.begin(), span.end());
        break;
      }
      case Read::kDataInto4: {
        value = ReplyStatus(reply, &neededSize);
        // The 4 is the caller's capacity: data of 5 bytes is refused even though the body holds
        // all of it.
        const auto span = ReplyData(reply, 4);
        data.assign(span.begin(), span.end());
        break;
      }
      case Read::kNeededSize: value = ReplyStatus(reply, &neededSize); break;
      case Read::kNeededInt: value = ReplyStatus(reply, &neededInt); break;
    }
  });
  EXPECT_EQ(error, c.expectedError);
  if (c.expectedError == -1) {
    EXPECT_EQ(value, c.expectedValue);
    if (c.expectedData) {
      EXPECT_EQ(data, Hex(c.expectedData));
    }
  }
  const int64_t needed = c.read == Read::kNeededInt ? neededInt : static_cast<int64_t>(neededSize);
  EXPECT_EQ(needed, c.expectedNeeded == -1 ? 12345 : c.expectedNeeded);
}

// A negative status s raises error -s - 1: FF FF FF F4 is -12 and raises 11, and FF FF FF D1 is
// -47 and raises 46. With a needed-length pointer, -47 must be followed by a u32, which is stored
// before 46 is raised; if it is cut short or too big for the int form, kErrBadMessage is raised
// instead and the caller's variable stays as it was.
const ReplyCase kReplyCases[] = {
    // The body of 00 00 00 0E 00 02 | 00 00 00 00 00 00 00 04 61 62 63 64.
    {"ReadReplyAbcd", "00 00 00 00 00 00 00 04 61 62 63 64", Read::kData, -1, 0,
     "61 62 63 64", -1},
    {"EmptyDataCopiesNothing", "00 00 00 00 00 00 00 00", Read::kData, -1, 0, "", -1},
    {"DataLongerThanTheBody", "00 00 00 00 00 00 00 05 61 62 63 64", Read::kData,
     kErrBadMessage, 0, nullptr, -1},
    {"DataLengthMissing", "00 00 00 00 00 00 00", Read::kData, kErrBadMessage, 0, nullptr, -1},
    {"HugeDataLength", "00 00 00 00 FF FF FF FF 61", Read::kData, kErrBadMessage, 0, nullptr,
     -1},
    {"DataFillsTheCapacity", "00 00 00 00 00 00 00 04 61 62 63 64", Read::kDataInto4, -1, 0,
     "61 62 63 64", -1},
    {"DataOverTheCapacity", "00 00 00 00 00 00 00 05 61 62 63 64 65", Read::kDataInto4,
     kErrBadMessage, 0, nullptr, -1},
    {"StatusNeeds4Bytes", "00 00 00", Read::kStatus, kErrBadMessage, 0, nullptr, -1},
    {"EmptyBody", "", Read::kStatus, kErrBadMessage, 0, nullptr, -1},
    {"PositiveStatus", "00 00 01 00", Read::kStatus, -1, 256, nullptr, -1},
    {"StatusMinus1IsBusy", "FF FF FF FF", Read::kStatus, kErrBusy, 0, nullptr, -1},
    {"StatusMinus12IsError11", "FF FF FF F4 00 00 00 09", Read::kStatus, kErrNotFound, 0,
     nullptr, -1},
    {"Minus47WithoutRuleIsPlain46", "FF FF FF D1 00 00 00 14", Read::kStatus, kErrStringLength,
     0, nullptr, -1},
    {"U32Needs8Bytes", "00 00 00 00 00 00 00", Read::kU32, kErrBadMessage, 0, nullptr, -1},
    {"U32In8Bytes", "00 00 00 00 80 00 00 01", Read::kU32, -1, 0x80000001LL, nullptr, -1},
    {"U32IgnoresFurtherBytes", "00 00 00 00 00 00 00 2A 99 99", Read::kU32, -1, 42, nullptr, -1},
    {"I32IsTwosComplement", "00 00 00 00 FF FF FF FE", Read::kI32, -1, -2, nullptr, -1},
    {"U64Needs12Bytes", "00 00 00 00 00 00 00 00 00 00 00", Read::kU64, kErrBadMessage, 0,
     nullptr, -1},
    {"U64HighHalfFirst", "00 00 00 00 00 00 00 01 00 00 00 02", Read::kU64, -1, 0x100000002LL,
     nullptr, -1},
    {"NeededLengthStoredThen46", "FF FF FF D1 00 00 00 14", Read::kNeededSize, kErrStringLength,
     0, nullptr, 20},
    {"NeededLengthIntForm", "FF FF FF D1 00 00 00 14", Read::kNeededInt, kErrStringLength, 0,
     nullptr, 20},
    {"NeededLengthZero", "FF FF FF D1 00 00 00 00", Read::kNeededSize, kErrStringLength, 0,
     nullptr, 0},
    {"NeededLengthMissing", "FF FF FF D1 00 00 00", Read::kNeededSize, kErrBadMessage, 0,
     nullptr, -1},
    {"NeededLengthTooBigForInt", "FF FF FF D1 80 00 00 00", Read::kNeededInt, kErrBadMessage,
     0, nullptr, -1},
    {"NeededRuleOtherFailure", "FF FF FF FE", Read::kNeededSize, 1, 0, nullptr, -1},
    {"NeededRuleSuccess", "00 00 00 07", Read::kNeededInt, -1, 7, nullptr, -1},
    {"NeededRuleAppliesBeforeTheCopy", "FF FF FF D1 00 00 00 09", Read::kDataInto4,
     kErrStringLength, 0, nullptr, 9},
};

INSTANTIATE_TEST_SUITE_P(Table, ReplyDecodeTest, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReplyBodyTest, ANullBodyIsTooShort) {
  // The size has to be checked before the pointer is read, or this would dereference null.
  const Reply reply{nullptr, 0};
  EXPECT_EQ(RaisedBy([&] { ReplyStatus(reply); }), kErrBadMessage);
  EXPECT_EQ(RaisedBy([&] { ReplyData(reply); }), kErrBadMessage);
}

TEST(ReplyLengthTest, AcceptsOnlyFramesBetween2And16MiB) {
  EXPECT_FALSE(ReplyLengthAcceptable(0));
  EXPECT_FALSE(ReplyLengthAcceptable(1));
  // The length counts the sequence number and the body, so 2 is a reply with an empty body, and a
  // body of 12 bytes gives 14.
  EXPECT_TRUE(ReplyLengthAcceptable(2));
  EXPECT_TRUE(ReplyLengthAcceptable(6 + 65535 + 64));
  // The upper limit of 16777216 is itself still accepted.
  EXPECT_TRUE(ReplyLengthAcceptable(16u << 20));
  EXPECT_FALSE(ReplyLengthAcceptable((16u << 20) + 1));
  EXPECT_FALSE(ReplyLengthAcceptable(std::numeric_limits<uint32_t>::max()));
}

TEST(ByteBufferTest, GrowsExactlyKeepsItsBytesAndNeverShrinks) {
  ByteBuffer buffer;
  EXPECT_EQ(buffer.capacity(), 0u);
  ASSERT_TRUE(buffer.Reserve(4));
  std::memcpy(buffer.data(), "wxyz", 4);
  // Growing past 4 moves to a larger block, and the bytes written so far must come along.
  ASSERT_TRUE(buffer.Reserve(9));
  EXPECT_EQ(buffer.capacity(), 9u);
  EXPECT_EQ(std::memcmp(buffer.data(), "wxyz", 4), 0);
  // A smaller request succeeds without doing anything.
  ASSERT_TRUE(buffer.Reserve(2));
  EXPECT_EQ(buffer.capacity(), 9u);
  // The storage changes owner, so the source must report 0 and not a capacity it no longer has.
  ByteBuffer moved = std::move(buffer);
  EXPECT_EQ(moved.capacity(), 9u);
  EXPECT_EQ(buffer.capacity(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
}

}  // namespace
}  // namespace velk::framing
