// Service numbers and the base of file handle numbers, both taken from the
// UTC clock so that numbers of one run are unlikely to be mistaken for those
// of another. Service numbers strictly increase: every number adds the
// clock's milliseconds plus 1 (1..1000) to the last one, so two services
// made within one millisecond still differ.
//
// Not thread safe by itself: the caller holds the service-list mutex.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace velk {

class ServiceNumbering {
 public:
  using Clock = platform::UtcTime (*)();

  // The next service number (NextHandleNumber). The first call sets the seed
  // to 0x4000000 + milliseconds x 10000 + seconds x 100 + minutes and the
  // handle base to milliseconds + 1, from one reading of `clock`; every call
  // then reads `clock` again and adds its milliseconds plus 1. The sum wraps
  // at 32 bits and skips 0, which names no service.
  int32_t Next(Clock clock);

  // 1..1000 once the first service number is made, 0 before. The handle of
  // channel table entry i is HandleBase() + i. Readable from any thread.
  int32_t HandleBase() const { return handleBase_.load(); }

 private:
  bool started_ = false;
  uint32_t seed_ = 0;
  std::atomic<int32_t> handleBase_{0};
};

}  // namespace velk
