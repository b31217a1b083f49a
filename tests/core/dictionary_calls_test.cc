// The dictionary and key layout calls through the C interface: the
// presentation of VelkGetDictionaryInfo, entries by position, the refusals of
// each call, key layout texts and raw bytes, and the buffer-size rules of
// every call that fills a caller's buffer. Locally and through velk-server
// over TCP and TLS.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dictionary_entries.h"
#include "keyed_call_support.h"

namespace velk::testing {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kDefinition = "10,[\"Name\":0:1:4:U]+[KEY:1:10],[\"Other\":0:5:3]";
constexpr const char* kLayoutText = "10,[\"Name\":0:1:4:\"U\"]+[KEY:1:10],[\"Other\":0:5:3]";

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

class DictionaryCalls : public KeyedCallTest {
 protected:
  int Write(int h, int position, const Bytes& entry) {
    return VelkDictionaryWrite(h, position, entry.data(), int(entry.size()));
  }
  // A keyed file with key names (positions 1 and 2), a head entry with a note
  // and item nine, two layouts with their fields and a trailing field; open
  // again so that the open loads the lists.
  std::string MakeDictionary() {
    const std::string path = MakeKeyed("dictionary", kDefinition);
    const int h = Open(path);
    for (const auto& [position, entry] : SampleDictionary()) EXPECT_EQ(Write(h, position, entry), 1) << position;
    Close(h);
    return path;
  }
  Bytes Info(int h, int which, int* result) {
    uint8_t buffer[256];
    size_t size = sizeof buffer;
    *result = VelkGetDictionaryInfo(h, buffer, &size, which);
    return *result == 1 ? Bytes(buffer, buffer + size) : Bytes();
  }
};

TEST_P(DictionaryCalls, InfoPresentsTheLoadedBlocks) {
  const int h = Open(MakeDictionary());
  ASSERT_GT(h, 0);
  int r = 0;
  EXPECT_EQ(Info(h, 0, &r), (Bytes{0, 0, 0xB9, 'N', 'A', 'M', 'E', '%', 'C', 'I', 'T', 'Y', 0xFF, 0}));
  EXPECT_EQ(r, 1);
  const Bytes nine = {0, 0, 0xB9, 'Q', 'R', 0xFF, 0};
  for (int which : {1, 4, -1, 99}) EXPECT_EQ(Info(h, which, &r), nine) << which;
  EXPECT_EQ(Info(h, 2, &r), (Bytes{'C', 'U', 'S', 'T', 0x8A, 'O', 'R', 'D', 0x8A, 0}));
  EXPECT_EQ(Info(h, 3, &r), B(std::string("hello", 6)));
  // The entries stay readable by position, the trailing field before the head.
  uint8_t buffer[64];
  size_t size = sizeof buffer;
  ASSERT_EQ(VelkDictionaryRead(h, -1, buffer, &size), 1);
  EXPECT_EQ(Bytes(buffer, buffer + size), FieldEntry("T"));
}

TEST_P(DictionaryCalls, InfoOfAFileWithoutDictionary) {
  const int h = Open(MakeKeyed("plain"));
  int r = 0;
  Info(h, 0, &r);
  EXPECT_EQ(r, -82);
  Info(h, 1, &r);
  EXPECT_EQ(r, -82);
  EXPECT_EQ(Info(h, 2, &r), Bytes{0});
  uint8_t buffer[8] = {9};
  size_t size = sizeof buffer;
  EXPECT_EQ(VelkGetDictionaryInfo(h, buffer, &size, 3), 1);
  EXPECT_EQ(size, 0u);
  // Key names alone make a directory with an empty layout field string.
  const int named = Open(MakeKeyed("named", kDefinition));
  EXPECT_EQ(Info(named, 0, &r), (Bytes{0, 0, 0xB9, 0xFF, 0}));
  Info(named, 1, &r);
  EXPECT_EQ(r, -82);
}

TEST_P(DictionaryCalls, EntriesByPositionAndTheirRefusals) {
  const std::string path = MakeKeyed("file");
  const int h = Open(path);
  uint8_t buffer[64];
  size_t size = sizeof buffer;
  EXPECT_EQ(VelkDictionaryRead(h, 0, buffer, &size), -12);
  EXPECT_EQ(VelkDictionaryWrite(h, 1, "x", 1), -3);
  EXPECT_EQ(VelkDictionaryWrite(h, 0, "head", 4), 1);
  EXPECT_EQ(VelkDictionaryWrite(h, 1, "one", 3), 1);
  EXPECT_EQ(VelkDictionaryWrite(h, 3, "three", 5), -3);
  EXPECT_EQ(VelkDictionaryWrite(h, 0, nullptr, 2), -196);
  EXPECT_EQ(VelkDictionaryWrite(h, 0, "x", -1), -196);
  EXPECT_EQ(VelkDictionaryRemove(h, 0), -14);  // others are linked to it
  EXPECT_EQ(VelkDictionaryRemove(h, 2), -12);
  EXPECT_EQ(VelkDictionaryRemove(h, 1), 1);
  size = sizeof buffer;
  EXPECT_EQ(VelkDictionaryRead(h, 1, buffer, &size), -12);
  size = sizeof buffer;
  ASSERT_EQ(VelkDictionaryRead(h, 0, buffer, &size), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), "head");

  // Read-only handles read but neither write nor remove.
  const int ro = Open(path, kOpenReadOnly);
  size = sizeof buffer;
  EXPECT_EQ(VelkDictionaryRead(ro, 0, buffer, &size), 1);
  EXPECT_EQ(VelkDictionaryWrite(ro, 1, "x", 1), -14);
  EXPECT_EQ(VelkDictionaryRemove(ro, 0), -14);
  Close(ro);
  Close(h);

  // A file held exclusively keeps its header lock between calls: no removal.
  const int exclusive = Open(path, kOpenExclusive);
  EXPECT_EQ(VelkDictionaryWrite(exclusive, 1, "one", 3), 1);
  EXPECT_EQ(VelkDictionaryRemove(exclusive, 1), -14);
  Close(exclusive);

  // Indexed files have no dictionary and no key layout.
  const int idx = Open(MakeIndexed());
  size = sizeof buffer;
  EXPECT_EQ(VelkDictionaryRead(idx, 0, buffer, &size), -14);
  EXPECT_EQ(VelkDictionaryWrite(idx, 0, "x", 1), -14);
  EXPECT_EQ(VelkDictionaryRemove(idx, 0), -14);
  size = sizeof buffer;
  EXPECT_EQ(VelkGetKeyLayout(idx, reinterpret_cast<char*>(buffer), &size), -18);
  EXPECT_EQ(VelkGetRawKeyLayout(idx, buffer, &size), -18);
}

TEST_P(DictionaryCalls, KeyLayoutTextAndRawBytes) {
  const std::string path = MakeKeyed("file", kDefinition);
  const int h = Open(path);
  char text[256];
  size_t size = sizeof text;
  ASSERT_EQ(VelkGetKeyLayout(h, text, &size), 1);
  EXPECT_EQ(std::string(text), kLayoutText);
  EXPECT_EQ(size, std::strlen(kLayoutText) + 1);
  uint8_t raw[400];
  size = sizeof raw;
  ASSERT_EQ(VelkGetRawKeyLayout(h, raw, &size), 1);
  EXPECT_EQ(size, sizeof raw);  // left as it was
  Bytes expected = ReadFileBytes(path, 104, 128);
  expected.push_back(0xFF);
  EXPECT_EQ(Bytes(raw, raw + 129), expected);
  // Outside key only: the text is its length.
  const int bare = Open(MakeKeyed("bare", "10"));
  size = sizeof text;
  ASSERT_EQ(VelkGetKeyLayout(bare, text, &size), 1);
  EXPECT_EQ(std::string(text), "10");
}

TEST_P(DictionaryCalls, DescriptorsInTheSecondHeaderPart) {
  // Keys 1..15 of three one-byte segments each: 46 items, past the 32 of
  // the main part.
  std::string definition = "10";
  for (int k = 1; k <= 15; ++k) {
    for (int s = 0; s < 3; ++s) definition += (s == 0 ? ",[0:" : "+[0:") + std::to_string((3 * k + s) % 18 + 1) + ":1]";
  }
  const std::string path = MakeKeyed("long", definition.c_str());
  ASSERT_TRUE(ReadFileBytes(path, 241, 1)[0] & 0x02);
  const int h = Open(path);
  uint8_t raw[400];
  size_t size = sizeof raw;
  ASSERT_EQ(VelkGetRawKeyLayout(h, raw, &size), 1);
  Bytes expected = ReadFileBytes(path, 104, 128);
  const Bytes second = ReadFileBytes(path, 256, 256);
  expected.insert(expected.end(), second.begin(), second.end());
  expected.push_back(0xFF);
  EXPECT_EQ(Bytes(raw, raw + 385), expected);
  char text[1024];
  size = sizeof text;
  ASSERT_EQ(VelkGetKeyLayout(h, text, &size), 1);
  EXPECT_EQ(std::string(text), definition);
  // The second part gone from under the open file: error 2.
  ASSERT_EQ(::truncate(Real(path).c_str(), 300), 0);
  size = sizeof raw;
  EXPECT_EQ(VelkGetRawKeyLayout(h, raw, &size), -3);
  size = sizeof text;
  EXPECT_EQ(VelkGetKeyLayout(h, text, &size), -3);
}

// Every call that fills a caller's buffer: too small by one, exact, a null
// buffer with room enough, and larger.
TEST_P(DictionaryCalls, BufferSizeRules) {
  const int h = Open(MakeDictionary());
  using Call = std::function<int(void* buffer, size_t* size)>;
  const struct Row {
    const char* name;
    Call call;
    size_t needed;
    bool sizeKept;  // on success the size is left as it was
  } rows[] = {
      {"info 0", [&](void* b, size_t* s) { return VelkGetDictionaryInfo(h, b, s, 0); }, 14, false},
      {"info 1", [&](void* b, size_t* s) { return VelkGetDictionaryInfo(h, b, s, 1); }, 7, false},
      {"info 2", [&](void* b, size_t* s) { return VelkGetDictionaryInfo(h, b, s, 2); }, 10, false},
      {"info 3", [&](void* b, size_t* s) { return VelkGetDictionaryInfo(h, b, s, 3); }, 6, false},
      {"read", [&](void* b, size_t* s) { return VelkDictionaryRead(h, 1, b, s); }, 12, false},
      {"layout", [&](void* b, size_t* s) { return VelkGetKeyLayout(h, static_cast<char*>(b), s); },
       std::strlen(kLayoutText) + 1, false},
      {"raw layout", [&](void* b, size_t* s) { return VelkGetRawKeyLayout(h, b, s); }, 129, true},
  };
  for (const Row& row : rows) {
    std::vector<uint8_t> buffer(row.needed + 8, 0xEE);
    size_t size = row.needed - 1;
    EXPECT_EQ(row.call(buffer.data(), &size), -47) << row.name;
    EXPECT_EQ(size, row.needed) << row.name;
    EXPECT_EQ(buffer[0], 0xEE) << row.name;  // nothing copied
    size = row.needed;
    EXPECT_EQ(row.call(nullptr, &size), -47) << row.name;
    EXPECT_EQ(size, row.needed) << row.name;
    size = row.needed;
    EXPECT_EQ(row.call(buffer.data(), &size), 1) << row.name;
    EXPECT_EQ(size, row.needed) << row.name;
    EXPECT_EQ(buffer[row.needed], 0xEE) << row.name;  // nothing written past
    size = row.needed + 8;
    EXPECT_EQ(row.call(buffer.data(), &size), 1) << row.name;
    EXPECT_EQ(size, row.sizeKept ? row.needed + 8 : row.needed) << row.name;
    EXPECT_EQ(row.call(buffer.data(), nullptr), -196) << row.name;
  }
  // A local read compares length and capacity as signed 32-bit numbers; a
  // remote one announces the capacity to the server as an unsigned 32-bit
  // number, so a huge size is room enough there.
  uint8_t buffer[64];
  size_t huge = SIZE_MAX;
  EXPECT_EQ(VelkDictionaryRead(h, 1, buffer, &huge), Remote() ? 1 : -47);
  EXPECT_EQ(huge, 12u);
  // A dictionary note that is absent needs no buffer at all.
  const int plain = Open(MakeKeyed("plain"));
  size_t size = 0;
  EXPECT_EQ(VelkGetDictionaryInfo(plain, nullptr, &size, 3), 1);
  EXPECT_EQ(size, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, DictionaryCalls, ::testing::ValuesIn(ModesAndKinds()), ModeName);

}  // namespace
}  // namespace velk::testing
