// File passwords: the CRC-16/ARC check value, the password entry byte by
// byte, the open check for every protection type, the eight-character rule,
// an entry copied byte for byte into another file against a copy made by the
// copy mode, removal, a clear that keeps the password, and damaged entries
// that must end in error 61.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "create_test_support.h"
#include "directory_fixture.h"
#include "store/change_password.h"
#include "store/clear_file.h"
#include "store/crc16_arc.h"
#include "store/directory.h"
#include "store/file_header.h"
#include "store/password_entry.h"
#include "store/update_protocol.h"

namespace velk::store::testing {
namespace {

namespace kh = keyed_header;

// OpenWith hands back the result of ErrorOf unchanged, so this has to be the value ErrorOf gives
// when its body raises nothing.
constexpr int kNoError = -1;

TEST(Crc16Arc, StandardCheckValueAndPieces) {
  const Bytes digits = ToBytes("123456789");
  EXPECT_EQ(Crc16Arc(digits.data(), digits.size()), 0xBB3D);
  // No input leaves the start value, zero, as it is.
  EXPECT_EQ(Crc16Arc(digits.data(), 0), 0);
  // The third argument carries on from an earlier result. Four digits, then the other five, must
  // give the same value as all nine at once.
  const uint16_t first = Crc16Arc(digits.data(), 4);
  EXPECT_EQ(Crc16Arc(digits.data() + 4, 5, first), 0xBB3D);
}

// The form in which an entry holds the password characters: each byte XORed with the mask. The
// length does not change, and a second pass would restore the text.
Bytes Scrambled(const std::string& text) {
  Bytes out;
  for (char c : text) out.push_back(uint8_t(uint8_t(c) ^ kScrambleMask));
  return out;
}

// The check value computed the long way: CRC over name, K, item, stamp.
uint16_t ExpectedCheck(const Bytes& name, const Bytes& item, const uint8_t* stamp) {
  Bytes all = name;
  // At most nine bytes of the item count: the protection type and eight characters. For "Secret"
  // the item is 1 + 6 bytes, so K is 7; for an empty item K is 0 and only the name, a zero byte
  // and the stamp are summed.
  const size_t k = std::min<size_t>(item.size(), 9);
  all.push_back(uint8_t(k));
  all.insert(all.end(), item.begin(), item.begin() + long(k));
  all.insert(all.end(), stamp, stamp + 4);
  return Crc16Arc(all.data(), all.size());
}

// The name with its length byte in front, as it begins an entry. The check value covers the length
// byte too.
const Bytes kName = {3, 'E', 'X', 'T'};

class PasswordTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSettings(); }
  std::string Path(const std::string& name = "file") { return dir_.File(name); }

  // A fresh keyed file whose password is set with `mode` and `text`.
  void MakeWithPassword(const std::string& path, int mode, const std::string& text) {
    // The file lives only to the end of this function, so later opens by path work from what was
    // written to disk.
    Created file(KeyedParameters({4}), path);
    ChangePassword(*file, mode, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }

  // An open of `path` as the store's open makes it: the directory load, then
  // the password check. The error number, or kNoError. `type` receives the
  // protection type on success.
  int OpenWith(const std::string& path, const char* password, bool readOnly, int* type = nullptr) {
    OpenKeyed open(path);
    // Only the load and the check run inside ErrorOf, so the header is unlocked below even when
    // one of them raises an error. The load comes first because it fills the password state.
    const int error = ErrorOf([&] {
      LoadDirectory(*open);
      // A null password is passed on as null with length 0, since strlen must not see it. The
      // cases can thus give no password and an empty one separately.
      CheckOpenPassword(*open, password, password ? std::strlen(password) : 0, readOnly);
    });
    if (type != nullptr) *type = open->passwordState.protectionType;
    UnlockHeader(*open);
    return error;
  }

  // The entry at chain position `position` of the file at `path`.
  std::optional<Bytes> EntryAt(const std::string& path, int position) {
    // Reads the whole directory and copies the matching entry out. A position that is not in the
    // chain gives nullopt, which the tests use to show that nothing was appended.
    OpenKeyed open(path);
    std::optional<Bytes> found;
    for (const DirectoryEntry& e : ReadDirectory(*open)) {
      if (e.position == position) found = e.entry;
    }
    UnlockHeader(*open);
    return found;
  }

  TempDir dir_;
};

TEST_F(PasswordTest, FirstPasswordMakesTheHeadAndTheEntryByteByByte) {
  const std::string path = Path();
  uint8_t stamp[4];
  {
    Created file(KeyedParameters({4}), path);
    // A new file has no directory, so the password change below has to make the head entry as well
    // as its own.
    ASSERT_EQ(HeaderU32(*file, kh::kDirectoryHead), 0u);
    const std::string text = "Secret";
    ChangePassword(*file, 2, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // Taken after the change, so that it is the stamp the finished header carries.
    std::memcpy(stamp, file->header.data() + kh::kCreationStamp, 4);
    EXPECT_EQ(file->passwordState.protectionType, 2);
    // One byte for the protection type and six for "Secret".
    EXPECT_EQ(file->passwordState.itemLength, 7);
    EXPECT_TRUE(file->header[kh::kExtraFlags] & 0x04);
  }
  Bytes item = {2};
  const Bytes chars = Scrambled("Secret");
  item.insert(item.end(), chars.begin(), chars.end());
  const uint16_t check = ExpectedCheck(kName, item, stamp);
  // An entry is a row of items, each behind its length byte: the name, an empty item 2, the
  // password item of 7 bytes, then the check item. That makes 4 + 1 + 8 + 3 = 16 bytes.
  Bytes expected = {3, 'E', 'X', 'T', 0, 7};
  expected.insert(expected.end(), item.begin(), item.end());
  // The check value is stored high byte first.
  expected.insert(expected.end(), {2, uint8_t(check >> 8), uint8_t(check)});
  EXPECT_EQ(EntryAt(path, 0), kHeadEntryBytes);
  EXPECT_EQ(EntryAt(path, 1), expected);
  EXPECT_EQ(EntryAt(path, 2), std::nullopt);
  EXPECT_TRUE(ReadBytes(path, 255, 1)[0] & 0x04);
  // The stamp on disk is the one the check value was computed with.
  EXPECT_EQ(ReadBytes(path, 232, 4), Bytes(stamp, stamp + 4));
}

TEST_F(PasswordTest, EachProtectionTypeWithAndWithoutThePassword) {
  struct Case {
    const char* given;
    bool readOnly;
  };
  const Case cases[] = {{"pw", false}, {"pw", true}, {"px", false}, {"px", true},
                        {nullptr, false}, {nullptr, true}, {"", false}, {"", true}, {"pw2", true}};
  for (int type = 0; type <= 3; ++type) {
    const std::string path = Path("type" + std::to_string(type));
    MakeWithPassword(path, type, "pw");
    // Types 1 and 3 let a read-only open through without the password, and also with a wrong one.
    // Types 0 and 2 refuse both.
    const bool readableWithout = type == 1 || type == 3;
    for (const Case& c : cases) {
      const bool right = c.given != nullptr && std::string(c.given) == "pw";
      // For type 1, "px" passes read-only but gives 53 for writing; for type 2 it gives 53 either
      // way.
      const int expected = right || (readableWithout && c.readOnly) ? kNoError : 53;
      // Neither a protection type nor the -1 that stands for no password, so it cannot pass for a
      // real result.
      int seenType = -9;
      EXPECT_EQ(OpenWith(path, c.given, c.readOnly, &seenType), expected)
          << "type " << type << " given " << (c.given ? c.given : "(none)") << " read-only " << c.readOnly;
      if (expected == kNoError) {
        EXPECT_EQ(seenType, type);
      }
    }
    // The header flag marks types 2 and 3 only; a file of type 0 or 1 has a password but not the
    // flag.
    EXPECT_EQ(ReadBytes(path, 255, 1)[0] & 0x04, type >= 2 ? 0x04 : 0) << type;
  }
  // A file without a password opens with or without one.
  const std::string open = Path("open");
  { Created file(KeyedParameters({4}), open); }
  EXPECT_EQ(OpenWith(open, nullptr, false), kNoError);
  EXPECT_EQ(OpenWith(open, "anything", false), kNoError);
}

TEST_F(PasswordTest, OnlyTheFirstEightCharactersCount) {
  // Characters from the ninth on are dropped from the stored and the given text alike. Below eight
  // the length matters, so "abc" matches neither "ab" nor "abcd", and upper and lower case differ.
  const struct {
    const char* stored;
    const char* given;
    int expected;
  } cases[] = {
      {"abcdefghi", "abcdefgh", kNoError},    {"abcdefghi", "abcdefghZZZ", kNoError},
      {"abcdefghi", "abcdefgh" "i", kNoError}, {"abcdefghi", "abcdefg", 53},
      {"abcdefghi", "abcdefgX", 53},          {"abcdefgh", "abcdefgh123", kNoError},
      {"abcdefghijkl", "abcdefghXY", kNoError}, {"abc", "abcd", 53},
      {"abc", "ab", 53},                      {"abc", "ABC", 53},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own file, so no password of an earlier case can be left in it.
    const std::string path = Path("f" + std::to_string(n++));
    MakeWithPassword(path, 0, c.stored);
    EXPECT_EQ(OpenWith(path, c.given, false), c.expected) << c.stored << " / " << c.given;
  }
}

TEST_F(PasswordTest, EntryCopiedByteForByteFailsWhereTheCopyModeWorks) {
  const std::string source = Path("source"), copied = Path("copied"), viaCopy = Path("via-copy");
  MakeWithPassword(source, 0, "pw");
  // The star needs the entry to exist; it is at position 1 because the head takes position 0.
  const Bytes entry = *EntryAt(source, 1);
  PasswordState sourceState;
  {
    OpenKeyed open(source);
    LoadDirectory(*open);
    // Copied out because the open file goes away at the end of this block, while the copy mode
    // needs the item later.
    sourceState = open->passwordState;
    UnlockHeader(*open);
  }
  {
    Created file(KeyedParameters({4}), copied);
    BeginUpdate(*file);
    // The head has to be there too: an entry in front of the head is not checked, and the test
    // would then miss error 61.
    PutDirectoryRecord(*file, 0, kHeadEntryBytes.data(), kHeadEntryBytes.size());
    PutDirectoryRecord(*file, 1, entry.data(), entry.size());
    EndUpdate(*file);
    // With equal stamps the copied check value would be right and the opens below would prove
    // nothing.
    ASSERT_NE(ReadBytes(copied, 232, 4), ReadBytes(source, 232, 4));  // stamps differ
  }
  // The right password does not help, and no password gives 61 rather than 53: a bad check value
  // counts before the password is compared.
  EXPECT_EQ(OpenWith(copied, "pw", false), 61);
  EXPECT_EQ(OpenWith(copied, nullptr, true), 61);
  {
    Created file(KeyedParameters({4}), viaCopy);
    // The copy mode takes the stored item, not the text: here the type byte and two scrambled
    // characters, 3 bytes. The check value is then made for this file.
    ChangePassword(*file, kPasswordModeCopy, sourceState.item.data(), size_t(sourceState.itemLength));
  }
  EXPECT_EQ(OpenWith(viaCopy, "pw", false), kNoError);
  EXPECT_EQ(OpenWith(viaCopy, nullptr, false), 53);
  // Same password item; the check value follows the file's own stamp.
  const Bytes copy = *EntryAt(viaCopy, 1);
  ASSERT_EQ(copy.size(), entry.size());
  // All but the last two of the 12 bytes agree; those two are the check value.
  EXPECT_TRUE(std::equal(copy.begin(), copy.end() - 2, entry.begin()));
  EXPECT_NE(Bytes(copy.end() - 2, copy.end()), Bytes(entry.end() - 2, entry.end()));
}

TEST_F(PasswordTest, RemovalLeavesAnEmptyItemWithItsCheckValue) {
  const std::string path = Path();
  uint8_t stamp[4];
  {
    Created file(KeyedParameters({4}), path);
    const std::string text = "pw";
    ChangePassword(*file, 3, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // Removal takes no text. It must also undo the header flag that type 3 has just set, which is
    // checked on disk below.
    ChangePassword(*file, kPasswordModeRemove, nullptr, 0);
    std::memcpy(stamp, file->header.data() + kh::kCreationStamp, 4);
    EXPECT_EQ(file->passwordState.itemLength, 0);
    EXPECT_EQ(file->passwordState.protectionType, -1);
  }
  // With an empty item the sum covers the name, a zero byte for K and the stamp.
  const uint16_t check = ExpectedCheck(kName, {}, stamp);
  EXPECT_EQ(EntryAt(path, 1), (Bytes{3, 'E', 'X', 'T', 0, 0, 2, uint8_t(check >> 8), uint8_t(check)}));
  EXPECT_EQ(EntryAt(path, 2), std::nullopt);  // rewritten in place, not appended
  EXPECT_EQ(ReadBytes(path, 255, 1)[0] & 0x04, 0);
  EXPECT_EQ(OpenWith(path, nullptr, false), kNoError);
}

TEST_F(PasswordTest, AnEmptyPasswordTextLeavesNoPassword) {
  const std::string path = Path();
  MakeWithPassword(path, 2, "");
  // Index 5 is the length byte of the password item: four bytes of name and the empty item 2 come
  // before it. Not even the type byte is kept.
  EXPECT_EQ(EntryAt(path, 1)->at(5), 0);  // empty item 3
  EXPECT_EQ(ReadBytes(path, 255, 1)[0] & 0x04, 0);
  EXPECT_EQ(OpenWith(path, nullptr, false), kNoError);
}

TEST_F(PasswordTest, ClearKeepsThePassword) {
  const std::string path = Path();
  {
    Created file(KeyedParameters({4}), path);
    const std::string text = "pw";
    ChangePassword(*file, 0, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    ClearKeyedFile(*file, nullptr);
  }
  // Error 53, not 61, shows that the entry outlived the clear with a check value that still fits
  // the header's stamp.
  EXPECT_EQ(OpenWith(path, nullptr, false), 53);
  EXPECT_EQ(OpenWith(path, "pw", false), kNoError);
}

TEST_F(PasswordTest, RewriteKeepsTheOtherItemsAndTheNameAsWritten) {
  const std::string path = Path();
  // A lower-case name, a non-empty item 2, an item 5 and a trailing byte.
  const Bytes old = {3, 'e', 'x', 't', 2, 'h', 'i', 1, 1, 2, 0, 0, 3, 'm', 'o', 'r', 9};
  const Bytes before = {3, 'E', 'X', 'T', 0, 0, 2, 0, 0};  // at position -1: not the password entry
  uint8_t stamp[4];
  {
    Created file(KeyedParameters({4}), path);
    BeginUpdate(*file);
    PutDirectoryRecord(*file, 0, kHeadEntryBytes.data(), kHeadEntryBytes.size());
    PutDirectoryRecord(*file, -1, before.data(), before.size());
    // An unrelated entry takes position 1, so the password entry has to be found by its name, in
    // whatever case, and not by its place.
    PutDirectoryRecord(*file, 1, ToBytes("other").data(), 5);
    PutDirectoryRecord(*file, 2, old.data(), old.size());
    EndUpdate(*file);
    const std::string text = "new";
    ChangePassword(*file, 1, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    std::memcpy(stamp, file->header.data() + kh::kCreationStamp, 4);
  }
  Bytes item = {1};
  const Bytes chars = Scrambled("new");
  item.insert(item.end(), chars.begin(), chars.end());
  // The name goes into the sum as it is written in the entry, in lower case.
  const uint16_t check = ExpectedCheck({3, 'e', 'x', 't'}, item, stamp);
  // The password item grows from 1 to 4 bytes, so the entry goes from 17 to 20 bytes and all that
  // follows the item moves up by 3.
  Bytes expected = {3, 'e', 'x', 't', 2, 'h', 'i', 4};
  expected.insert(expected.end(), item.begin(), item.end());
  expected.insert(expected.end(), {2, uint8_t(check >> 8), uint8_t(check), 3, 'm', 'o', 'r', 9});
  EXPECT_EQ(EntryAt(path, 2), expected);
  EXPECT_EQ(EntryAt(path, -1), before);
  EXPECT_EQ(EntryAt(path, 3), std::nullopt);
  EXPECT_EQ(OpenWith(path, "new", false), kNoError);
  EXPECT_EQ(OpenWith(path, nullptr, false), 53);
}

TEST_F(PasswordTest, DamagedPasswordEntriesEndInError61) {
  // Stamp 01 02 03 04: an empty password item checks with E1 A5.
  const struct {
    const char* what;
    Bytes entry;
    int expected;
  } cases[] = {
      {"valid, no password", {3, 'E', 'X', 'T', 0, 0, 2, 0xE1, 0xA5}, kNoError},
      {"valid, long check item", {3, 'E', 'X', 'T', 0, 0, 3, 0xE1, 0xA5, 0x77}, kNoError},
      {"one-byte check item", {3, 'E', 'X', 'T', 0, 0, 1, 0xE1}, 61},
      {"wrong check value", {3, 'E', 'X', 'T', 0, 0, 2, 0xE1, 0xA4}, 61},
      {"no check item", {3, 'E', 'X', 'T', 0, 0}, 61},
      {"empty check item", {3, 'E', 'X', 'T', 0, 0, 0}, 61},
      {"check item past the end", {3, 'E', 'X', 'T', 0, 0, 5, 0xE1, 0xA5}, 61},
      {"password item past the end", {3, 'E', 'X', 'T', 0, 9, 1}, 61},
      {"name only", {3, 'E', 'X', 'T'}, 61},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = Path("f" + std::to_string(n++));
    // The same entry is tried twice: behind the head, where it counts, and then in front of it,
    // where even a damaged one must not stop the open.
    MakeChainFile(path, {kHeadEntryBytes, c.entry});
    EXPECT_EQ(OpenWith(path, nullptr, false), c.expected) << c.what;
    // Before the head the entry is not checked.
    MakeChainFile(path, {kHeadEntryBytes}, {c.entry});
    EXPECT_EQ(OpenWith(path, nullptr, false), kNoError) << c.what;
  }
  // A one-byte check item is the high byte of the stored value: with stamp
  // 00 00 0C 04 an empty password item checks with 2D 00.
  const std::string path = Path("one-byte");
  // The low byte that is not there counts as zero, so 2D matches 2D 00. In the table above, E1
  // alone stood for E1 00 and missed E1 A5.
  MakeChainFile(path, {kHeadEntryBytes, {3, 'E', 'X', 'T', 0, 0, 1, 0x2D}}, {}, 0x0C04);
  EXPECT_EQ(OpenWith(path, nullptr, false), kNoError);
}

}  // namespace
}  // namespace velk::store::testing
