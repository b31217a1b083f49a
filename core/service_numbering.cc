/*
 * Derives service numbers from a running seed that the first call sets from the clock, together
 * with the handle base.
 */
#include "core/service_numbering.h"

namespace velk {

int32_t ServiceNumbering::Next(Clock clock) {
  if (!started_) {
    const platform::UtcTime first = clock();
    // At 30 minutes, 10 seconds and 5 milliseconds the seed is 67,108,864 + 50,000 + 1,000 + 30 =
    // 67,159,894.
    seed_ = 0x4000000u + static_cast<uint32_t>(first.millisecond) * 10000u +
            static_cast<uint32_t>(first.second) * 100u + static_cast<uint32_t>(first.minute);
    handleBase_.store(first.millisecond + 1);
    started_ = true;
  }
  const platform::UtcTime now = clock();
  seed_ += static_cast<uint32_t>(now.millisecond) + 1u;
  if (seed_ == 0) seed_ = 1;
  return static_cast<int32_t>(seed_);
}

}  // namespace velk
