// A keyed file whose directory block holds bytes from the fuzzer: a valid
// file with key names, a dictionary head, two layouts with their fields and
// a field before the head is built once per layout; each input overwrites
// its directory block (from the slot count on) and the slot of the head's
// address. The file is then opened, its dictionary presented and read entry
// by entry in both directions, written (an append and a replacement),
// trimmed (a removal), closed, verified and read again.
//
// Input: byte 0 bit 0 picks the map-based layout; byte 1 is the head's slot;
// the rest overwrites the head's block from byte 5. With VELK_FUZZ_SEEDS=DIR
// in the environment the first input also writes the two unchanged
// templates to DIR as inputs (how the seed corpus was made).
//
// Beyond no crash, hang, over-read or leak: a successful read stores no
// more than the buffer holds; and on a file that the verifier found sound,
// an entry that a write accepted reads back as written and the file stays
// sound.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/dictionary_entries.h"
#include "tests/fuzz/fuzz_support.h"
#include "velk.h"
#include "verify/file_verifier.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kMaxEntries = 64;  // bounds every walk along the chain
constexpr size_t kHeadAddressAt = 243;
constexpr size_t kEntryCapacity = 4096;

// A template file image and where its directory lives.
struct Image {
  Bytes bytes;
  size_t block = 0;      // file offset of the head's directory block
  size_t blockSize = 0;  // B
};

int Write(int handle, int position, const Bytes& entry) {
  return VelkDictionaryWrite(handle, position, entry.data(), int(entry.size()));
}

[[noreturn]] void Fail(const char* what, int position, int code) {
  std::fprintf(stderr, "dictionary_fuzz: %s (position %d, code %d)\n", what, position, code);
  std::abort();
}

Image MakeImage(bool mapped) {
  const int service = velk::fuzz::Service();
  const std::string path = velk::fuzz::ScratchPath(mapped ? "template-mapped" : "template");
  velk::fuzz::RemoveWithJournal(path);
  const char* definition = "10,[\"Name\":0:1:4:U]+[KEY:1:10],[\"Other\":0:5:3]";
  int handle = 0;
  if (VelkFileCreate(service, path.c_str(), 1, 40, 10, 0, definition, mapped ? 0x02 : 0, 1, 0) != 1 ||
      VelkOpen(service, &handle, path.c_str(), 0, nullptr, nullptr, 0) < 0) {
    std::abort();
  }
  int ok = 1;
  for (const auto& [position, entry] : velk::testing::SampleDictionary()) ok &= Write(handle, position, entry);
  for (int i = 0; i < 3; ++i) {
    std::string record = "REC" + std::to_string(i) + " some data";
    DataRef r{int32_t(record.size()), record.data()};
    DataRef k{4, record.data()};
    ok &= VelkKeyWrite(handle, &r, &k, 1);
  }
  int blockKB = 0;
  ok &= VelkGetFileInfo(handle, 8, &blockKB);
  VelkClose(handle);
  if (ok != 1) std::abort();
  Image image;
  std::ifstream in(path, std::ios::binary);
  image.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const uint8_t* h = image.bytes.data() + kHeadAddressAt;
  const uint32_t head = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
  image.block = head & ~uint32_t{0xFF};
  image.blockSize = size_t(blockKB) * 1024;
  if (image.block + image.blockSize > image.bytes.size()) std::abort();
  velk::fuzz::RemoveWithJournal(path);
  return image;
}

// Reads entry `position` into `out`; checks the size rule.
int Read(int handle, int position, Bytes& out, size_t capacity = kEntryCapacity) {
  out.assign(capacity, 0);
  size_t size = capacity;
  const int code = VelkDictionaryRead(handle, position, out.data(), &size);
  if (code == 1) {
    if (size > capacity) Fail("a read stored more than the buffer holds", position, code);
    out.resize(size);
  }
  if (code == -47 && size <= capacity) Fail("a read too small for the buffer was refused", position, code);
  return code;
}

// Presents the dictionary and reads every entry; the number of entries at
// positions 0, 1, ...
int ReadAll(int handle) {
  for (int which = 0; which <= 3; ++which) {
    uint8_t buffer[kEntryCapacity];
    size_t size = sizeof buffer;
    const int code = VelkGetDictionaryInfo(handle, buffer, &size, which);
    if (code == 1 && size > sizeof buffer) Fail("the information overran the buffer", which, code);
    size = 0;
    VelkGetDictionaryInfo(handle, nullptr, &size, which);
  }
  Bytes entry;
  int forward = 0;
  while (forward < kMaxEntries && Read(handle, forward, entry) == 1) ++forward;
  for (int p = -1; p > -kMaxEntries && Read(handle, p, entry) == 1; --p) {
  }
  if (forward > 0) Read(handle, 0, entry, 8);
  return forward;
}

// A write that succeeds on a file the verifier found sound must read back
// as written. (On a file it reports damaged, a write may succeed on a chain
// that a later read cannot follow.)
void WriteAndCheck(int handle, int position, const Bytes& entry, bool sound) {
  if (Write(handle, position, entry) != 1 || !sound) return;
  Bytes back;
  const int code = Read(handle, position, back);
  if (code != 1 || back != entry) Fail("a written entry did not read back", position, code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const Image images[2] = {MakeImage(false), MakeImage(true)};
  static const bool seeded = [] {
    if (const char* dir = std::getenv("VELK_FUZZ_SEEDS")) {
      for (int mapped = 0; mapped < 2; ++mapped) {
        const Image& image = images[mapped];
        Bytes seed = {uint8_t(mapped), image.bytes[kHeadAddressAt + 3]};
        seed.insert(seed.end(), image.bytes.begin() + long(image.block + 5),
                    image.bytes.begin() + long(image.block + image.blockSize));
        const std::string name = std::string(dir) + (mapped ? "/mapped" : "/fixed");
        if (std::FILE* out = std::fopen(name.c_str(), "wb")) {
          std::fwrite(seed.data(), 1, seed.size(), out);
          std::fclose(out);
        }
      }
    }
    return true;
  }();
  (void)seeded;
  const Image& image = images[data[0] & 1];
  Bytes bytes = image.bytes;
  bytes[kHeadAddressAt + 3] = data[1];
  const size_t overlay = std::min(size - 2, image.blockSize - 5);
  std::memcpy(bytes.data() + image.block + 5, data + 2, overlay);

  const int service = velk::fuzz::Service();
  const std::string path = velk::fuzz::ScratchPath("dictionary");
  velk::fuzz::RemoveWithJournal(path);
  if (std::FILE* out = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }
  // Damage that the verifier does not see is no excuse for damage it sees.
  const bool soundBefore = velk::keyed::VerifyKeyedFile(path, 1).ok;
  int handle = 0;
  if (VelkOpen(service, &handle, path.c_str(), 0, nullptr, nullptr, 0) >= 0) {
    const int entries = ReadAll(handle);
    WriteAndCheck(handle, entries, velk::testing::FieldEntry("ADDED"), soundBefore);
    WriteAndCheck(handle, 1, velk::testing::FieldEntry("LONGER THAN BEFORE"), soundBefore);
    VelkDictionaryRemove(handle, entries);
    VelkDictionaryRemove(handle, -1);
    VelkClose(handle);
  }
  const velk::keyed::VerifyReport after = velk::keyed::VerifyKeyedFile(path, 1);
  if (soundBefore && !after.ok) {
    std::fprintf(stderr, "dictionary_fuzz: %s\n", after.problems.empty() ? "" : after.problems[0].c_str());
    Fail("the calls damaged a sound file", 0, 0);
  }
  if (VelkOpen(service, &handle, path.c_str(), 0, nullptr, nullptr, 0) >= 0) {
    ReadAll(handle);
    VelkClose(handle);
  }
  velk::fuzz::RemoveWithJournal(path);
  return 0;
}
