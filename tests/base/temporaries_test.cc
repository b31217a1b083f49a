// Temporary blocks and the counted allocator.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/allocation.h"
#include "base/error.h"
#include "base/temporaries.h"

namespace {

using velk::Temporaries;
using velk::TextBlock;

// Runs work and gives the number of the velk::Error it raises, or -1 when it returns normally; 0
// would not do for that, since error 0 exists. The parameter is a plain function pointer, so only
// lambdas without captures fit.
int ErrorOf(void (*work)()) {
  try {
    work();
  } catch (const velk::Error& error) {
    return error.number();
  }
  return -1;
}

// The answer is the smallest class that holds length + 8. The rows sit on both sides of each
// boundary: 56 + 8 = 64 still fits 64, while 57 + 8 = 65 moves up to 256.
TEST(TextBlocks, SizeClassesHoldTheLengthPlusEight) {
  const struct {
    size_t length;
    uint32_t capacity;
  } cases[] = {
      {0, 16},         {8, 16},         {9, 64},           {56, 64},         {57, 256},
      {248, 256},      {249, 1024},     {1016, 1024},      {1017, 4096},     {4088, 4096},
      {4089, 16384},   {16376, 16384},  {16377, 65536},    {65528, 65536},   {65529, 262144},
      {65535, 262144},
  };
  for (const auto& c : cases) EXPECT_EQ(velk::TextCapacityFor(c.length), c.capacity) << c.length;
  // 65535 is the longest length accepted; one more raises 46, and a request made through
  // Temporaries meets the same limit.
  EXPECT_EQ(ErrorOf([] { velk::TextCapacityFor(65536); }), 46);
  EXPECT_EQ(ErrorOf([] {
              Temporaries temporaries;
              temporaries.Text(100000);
            }),
            46);
}

TEST(TextBlocks, OneReleasedBlockIsKeptAndReusedByItsClass) {
  const int64_t start = velk::AllocatedBytes();
  {
    Temporaries temporaries;
    TextBlock* small = temporaries.Text(5);
    std::memcpy(small->bytes(), "abcde", 5);
    small->used = 5;
    temporaries.Release();
    EXPECT_EQ(temporaries.KeptCapacity(), 16u);
    // Same class: the kept block comes back, emptied.
    TextBlock* again = temporaries.Text(8);
    EXPECT_EQ(again, small);
    EXPECT_EQ(again->used, 0u);
    EXPECT_EQ(temporaries.KeptCapacity(), 0u);
    // Another class leaves the kept block alone.
    temporaries.Release();
    // 100 + 8 = 108 needs the 256 class, so the kept block of 16 cannot serve and stays kept.
    TextBlock* larger = temporaries.Text(100);
    EXPECT_NE(larger, small);
    EXPECT_EQ(temporaries.KeptCapacity(), 16u);
    // Releasing several keeps exactly one; the others are freed.
    temporaries.Text(1000);
    temporaries.Text(20000);
    temporaries.Release();
    EXPECT_NE(temporaries.KeptCapacity(), 0u);
    // Which block survives is left open; the sum proves that only one does, because a second one
    // would add its own header and capacity.
    EXPECT_EQ(velk::AllocatedBytes() - start,
              static_cast<int64_t>(sizeof(TextBlock) + temporaries.KeptCapacity() +
                                   velk::kAllocationHeaderSize));
  }
  // The destructor frees the kept block too.
  EXPECT_EQ(velk::AllocatedBytes(), start);
}

TEST(TextBlocks, EarlyReleaseFollowsTheSameRule) {
  Temporaries temporaries;
  TextBlock* first = temporaries.Text(10);
  temporaries.Text(10);
  EXPECT_EQ(temporaries.TextCount(), 2u);
  // 10 + 8 = 18 gives the 64 class. The early released block becomes the kept one while the second
  // stays in use.
  temporaries.ReleaseText(first);
  EXPECT_EQ(temporaries.TextCount(), 1u);
  EXPECT_EQ(temporaries.KeptCapacity(), 64u);
  TextBlock stranger{};
  temporaries.ReleaseText(&stranger);  // not one of ours: ignored
  EXPECT_EQ(temporaries.TextCount(), 1u);
}

TEST(TextBlocks, ADamagedBlockIsReportedAndSetAside) {
  const int64_t start = velk::AllocatedBytes();
  {
    Temporaries temporaries;
    TextBlock* damaged = temporaries.Text(10);
    temporaries.Text(300);
    // 0 is not a size class, which is how the release can tell that the block is damaged.
    damaged->capacity = 0;
    ::testing::internal::CaptureStdout();
    temporaries.Release();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Locked string release error\r\n");
    // The good block was still released and kept; the damaged one is never
    // handed out again.
    EXPECT_EQ(temporaries.KeptCapacity(), 1024u);
    EXPECT_NE(temporaries.Text(10), damaged);
  }
  // Set aside does not mean leaked: the damaged block's bytes are also off the count once the
  // scope ends.
  EXPECT_EQ(velk::AllocatedBytes(), start);
}

TEST(WorkBlocks, ZeroFilledAndFreedTogether) {
  const int64_t start = velk::AllocatedBytes();
  Temporaries temporaries;
  for (size_t size : {0, 1, 4000, 70000}) {
    auto* bytes = static_cast<unsigned char*>(temporaries.Work(size));
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(bytes[i], 0) << size;
    std::memset(bytes, 0xEE, size);
  }
  EXPECT_EQ(temporaries.WorkCount(), 4u);
  // The sizes add up to 74001, so the bound holds even before the allocation headers are counted.
  EXPECT_GT(velk::AllocatedBytes(), start + 74000);
  temporaries.Release();
  EXPECT_EQ(temporaries.WorkCount(), 0u);
  // No work block is kept for reuse: the count is back at its start while temporaries still lives.
  EXPECT_EQ(velk::AllocatedBytes(), start);
}

TEST(CountedAllocation, RetriesOnceAfterFreeingTheKeptBlock) {
  Temporaries temporaries;
  // The retry frees the kept block of the current Temporaries, so without this scope there would
  // be nothing to give back.
  velk::CurrentTemporariesScope current(temporaries);
  temporaries.Text(10);
  temporaries.Release();
  ASSERT_EQ(temporaries.KeptCapacity(), 64u);
  velk::InjectAllocationFailures(1);
  EXPECT_NE(temporaries.Work(10), nullptr);
  EXPECT_EQ(temporaries.KeptCapacity(), 0u);  // given back for the retry
  // Two failures use up both the first attempt and the retry. AllocateCounted then raises 33,
  // where TryAllocateCounted returns null.
  velk::InjectAllocationFailures(2);
  EXPECT_EQ(ErrorOf([] { velk::AllocateCounted(10); }), 33);
  velk::InjectAllocationFailures(2);
  EXPECT_EQ(velk::TryAllocateCounted(10), nullptr);
  // Clears the injection so that no later allocation fails by it.
  velk::InjectAllocationFailures(0);
}

TEST(CountedAllocation, CountsEveryByteItHolds) {
  const int64_t start = velk::AllocatedBytes();
  void* block = velk::AllocateCounted(100, true);
  EXPECT_EQ(velk::AllocatedBytes(), start + 100 + static_cast<int64_t>(velk::kAllocationHeaderSize));
  std::memcpy(block, "keep", 4);
  block = velk::TryReallocateCounted(block, 5000);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::memcmp(block, "keep", 4), 0);
  EXPECT_EQ(velk::CountedSize(block), 5000u);
  EXPECT_EQ(velk::AllocatedBytes(), start + 5000 + static_cast<int64_t>(velk::kAllocationHeaderSize));
  velk::InjectAllocationFailures(2);
  EXPECT_EQ(velk::TryReallocateCounted(block, 9000), nullptr);  // old block untouched
  EXPECT_EQ(velk::CountedSize(block), 5000u);
  velk::FreeCounted(block);
  // Freeing null is allowed and leaves the count alone.
  velk::FreeCounted(nullptr);
  EXPECT_EQ(velk::AllocatedBytes(), start);
}

}  // namespace
