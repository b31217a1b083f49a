/*
 * Checks how error codes become numbers and texts, first through the C call and then through the
 * functions beneath it. A C code is minus the error number minus one, so -1 stands for error 0 and
 * -184 for 183. The table test feeds such codes to VelkGetError, while the ErrorTable tests pass
 * plain error numbers or errno values.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/error.h"
#include "velk.h"

namespace {

// The capacity goes in through the size argument, and expectedSize is what that same variable must
// hold after the call.
struct GetErrorCase {
  int code;
  size_t capacity;
  bool withBuffer;
  int expectedResult;
  size_t expectedSize;
  const char* expectedText;  // nullptr: the buffer must stay untouched
};

class GetErrorTest : public ::testing::TestWithParam<GetErrorCase> {};

TEST_P(GetErrorTest, FollowsTheBufferRules) {
  const GetErrorCase& c = GetParam();
  char buffer[128];
  // The filler shows whether anything was copied. It also leaves no zero byte in the buffer, so
  // the text comparison succeeds only if the call wrote the terminator.
  std::memset(buffer, 'x', sizeof buffer);
  size_t size = c.capacity;
  const int result = VelkGetError(c.code, c.withBuffer ? buffer : nullptr, &size);
  EXPECT_EQ(result, c.expectedResult);
  EXPECT_EQ(size, c.expectedSize);
  if (c.expectedText) {
    EXPECT_STREQ(buffer, c.expectedText);
  } else {
    EXPECT_EQ(buffer[0], 'x');
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, GetErrorTest,
    ::testing::Values(
        // Non-negative codes are not errors: -1, nothing touched.
        GetErrorCase{5, 99, true, -1, 99, nullptr},
        GetErrorCase{0, 99, true, -1, 99, nullptr},
        // Code -1 is error 0; the size becomes the text length plus one.
        GetErrorCase{-1, 128, true, 0, 17, "Record/file busy"},
        GetErrorCase{-1, 17, true, 0, 17, "Record/file busy"},
        // One byte short: -47, needed size stored, nothing copied.
        GetErrorCase{-1, 16, true, -47, 17, nullptr},
        // Numbers without a text.
        GetErrorCase{-103, 128, true, 102, 14, "Unknown Error"},
        GetErrorCase{-270, 128, true, 269, 14, "Unknown Error"},
        GetErrorCase{-197, 128, true, 196, 14, "Unknown Error"},
        // A null buffer returns the number and leaves the size alone.
        GetErrorCase{-184, 7, false, 183, 7, nullptr},
        GetErrorCase{-99, 128, true, 98, 28, "Feature not yet implemented"},
        GetErrorCase{-196, 128, true, 195, 53,
                     "A parameter passed to a Velk library call is invalid"}),
    [](const ::testing::TestParamInfo<GetErrorCase>& info) {
      // Rows are named by position, so inserting one renames those after it.
      return "Case" + std::to_string(info.index);
    });

TEST(ErrorTable, KnownTextsAndGaps) {
  EXPECT_EQ(velk::ErrorText(33), "Insufficent memory available in system -- try later");
  EXPECT_EQ(velk::ErrorText(49), "<*> Internal program format error <*>");
  EXPECT_EQ(velk::ErrorText(118), "Keyed file error (Decompression failed)");
  // Numbers between known texts, past the end or negative all fall back to the same text.
  for (int gap : {62, 63, 102, 119, 126, 128, 150, 179, 196, 999, -5}) {
    EXPECT_EQ(velk::ErrorText(gap), "Unknown Error") << gap;
  }
}

TEST(ErrorTable, ErrnoMapping) {
  EXPECT_EQ(velk::ErrorNumberOfErrno(ENOENT), 12);
  // All four mean that something is held elsewhere, and become error 0, "Record/file busy".
  for (int busy : {EAGAIN, EACCES, EBUSY, EDEADLK}) EXPECT_EQ(velk::ErrorNumberOfErrno(busy), 0);
  // An errno without a number of its own is moved up by 256, so an EIO of 5 gives 261.
  EXPECT_EQ(velk::ErrorNumberOfErrno(EIO), 256 + EIO);
  try {
    velk::RaiseErrno(ENOSPC);
    // Reached only if RaiseErrno returns instead of throwing.
    FAIL();
  } catch (const velk::Error& e) {
    EXPECT_EQ(e.number(), 256 + ENOSPC);
  }
}

}  // namespace
