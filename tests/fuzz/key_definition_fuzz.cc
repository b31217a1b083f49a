// A key definition text from the fuzzer: the first byte picks the outside
// key length and the layout, the rest is the text. A file that creation
// accepts is opened, written to, laid out and verified.
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "velk.h"
#include "verify/file_verifier.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int service = velk::fuzz::Service();
  const std::string path = velk::fuzz::ScratchPath("defined");
  velk::fuzz::RemoveWithJournal(path);
  const unsigned keyLength = data[0] & 0x0F;
  const unsigned options = (data[0] & 0x10) ? 0x02 : 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (text.find('\0') != std::string::npos) return 0;
  if (VelkFileCreate(service, path.c_str(), 1, 200, keyLength, 0, text.c_str(), options, 0, 0) != 1) return 0;
  int handle = 0;
  if (VelkOpen(service, &handle, path.c_str(), 0, nullptr, nullptr, 0) >= 0) {
    char layout[4096];
    size_t length = sizeof layout;
    VelkGetKeyLayout(handle, layout, &length);
    length = sizeof layout;
    VelkGetRawKeyLayout(handle, layout, &length);
    for (int i = 0; i < 20; ++i) {
      char record[200];
      for (int j = 0; j < 200; ++j) record[j] = char('A' + (i * 7 + j * 3) % 26);
      DataRef r{200, record};
      char key[16] = "KEY000000000000";
      key[3] = char('0' + i % 10);
      DataRef k{int32_t(keyLength), key};
      if (keyLength != 0) {
        VelkKeyWrite(handle, &r, &k, 1);
      } else {
        VelkWrite(handle, &r, 1);
      }
    }
    VelkClose(handle);
    velk::keyed::VerifyKeyedFile(path);
  }
  velk::fuzz::RemoveWithJournal(path);
  return 0;
}
