// A file image from the fuzzer, opened as a keyed or indexed file: every key
// walked forward and back, records read by number, the verifier run. Any
// outcome but a crash, a sanitizer report or a hang is accepted; every walk
// is bounded, so a walk that would not end shows as a time-out.
#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "velk.h"
#include "verify/file_verifier.h"

namespace {

constexpr int kSteps = 600;

void Walk(int handle, int key) {
  DataRef record{0, nullptr};
  DataRef nothing{0, const_cast<char*>("")};
  VelkKeySeek(handle, &nothing, key);
  for (int i = 0; i < kSteps && VelkRead(handle, &record, 1) == 1; ++i) {
  }
  // Back from the end: two entries back, one forward with each read.
  DataRef high{4, const_cast<char*>("\xff\xff\xff\xff")};
  VelkKeySeek(handle, &high, key);
  for (int i = 0; i < kSteps; ++i) {
    if (VelkExecuteDirection(handle, -1) != 1 || VelkRead(handle, &record, 1) != 1) break;
  }
  for (int which = 0; which <= 5; ++which) {
    char buffer[300];
    DataRef k{int32_t(sizeof buffer), buffer};
    VelkGetKey(handle, &k, key, which);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int service = velk::fuzz::Service();
  const std::string path = velk::fuzz::ScratchPath("image");
  velk::fuzz::RemoveWithJournal(path);
  if (std::FILE* out = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, out);
    std::fclose(out);
  }
  int handle = 0;
  if (VelkOpen(service, &handle, path.c_str(), 0, nullptr, nullptr, 0) >= 0) {
    for (int key = 0; key < 16; ++key) Walk(handle, key);
    DataRef record{0, nullptr};
    for (uint64_t n = 0; n < 64; ++n) VelkIndexRead(handle, &record, n * 7, 1);
    for (int n = 1; n < 16; ++n) VelkRecordRead(handle, &record, n, 0, 1);
    VelkClose(handle);
  }
  velk::keyed::VerifyKeyedFile(path);
  return 0;
}
