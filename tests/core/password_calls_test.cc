// The password calls through the C interface: the checks of VelkPasswordSet,
// VelkPasswordCopy and VelkPasswordRemove in their order, and the opens that
// follow: each protection type with and without the password, read-only
// opens, an entry copied byte for byte against VelkPasswordCopy, removal, a
// clear that keeps the password. Locally and through velk-server over TCP
// and TLS.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyed_call_support.h"

namespace velk::testing {
namespace {

class PasswordCalls : public KeyedCallTest {
 protected:
  // A keyed file with password "pw" of protection type `type`.
  std::string MakeProtected(const std::string& name, unsigned char type, const char* password = "pw") {
    const std::string path = MakeKeyed(name);
    const int h = Open(path, kOpenExclusive);
    EXPECT_GT(h, 0);
    EXPECT_EQ(VelkPasswordSet(h, password, std::strlen(password), type), 1);
    Close(h);
    return path;
  }
  // 0 (the record length 20 is returned by a good open) or the failure.
  int TryOpen(const std::string& path, int mode, const char* password) {
    const int h = Open(path, mode, password);
    if (h < 0) return h;
    Close(h);
    return 0;
  }
};

TEST_P(PasswordCalls, EachProtectionTypeWithAndWithoutThePassword) {
  const struct {
    const char* given;
    int mode;
  } opens[] = {{"pw", 0}, {"pw", kOpenReadOnly}, {"pw", kOpenExclusive}, {"px", 0},
               {"px", kOpenReadOnly}, {nullptr, 0}, {nullptr, kOpenReadOnly}, {"", kOpenReadOnly}};
  for (unsigned char type = 0; type <= 3; ++type) {
    const std::string path = MakeProtected("type" + std::to_string(type), type);
    for (const auto& o : opens) {
      const bool right = o.given != nullptr && std::string(o.given) == "pw";
      const bool readable = (type == 1 || type == 3) && o.mode == kOpenReadOnly;
      EXPECT_EQ(TryOpen(path, o.mode, o.given), right || readable ? 0 : -54)
          << "type " << int(type) << " " << (o.given ? o.given : "(none)") << " mode " << o.mode;
    }
    EXPECT_EQ(ReadFileBytes(path, 255, 1)[0] & 0x04, type >= 2 ? 0x04 : 0);
  }
}

TEST_P(PasswordCalls, OnlyTheFirstEightCharactersCount) {
  const std::string path = MakeProtected("long", 0, "abcdefghijk");
  EXPECT_EQ(TryOpen(path, 0, "abcdefgh"), 0);
  EXPECT_EQ(TryOpen(path, 0, "abcdefghXYZ"), 0);
  EXPECT_EQ(TryOpen(path, 0, "abcdefg"), -54);
}

TEST_P(PasswordCalls, SharedOpensCheckTheirOwnPassword) {
  const std::string path = MakeProtected("shared", 1);
  const int first = Open(path, 0, "pw");
  ASSERT_GT(first, 0);
  EXPECT_EQ(Open(path, 0, nullptr), -54);
  EXPECT_EQ(Open(path, 0, "px"), -54);
  const int second = Open(path, kOpenReadOnly, nullptr);
  EXPECT_GT(second, 0);
}

TEST_P(PasswordCalls, SetChecksInOrder) {
  const std::string keyed = MakeKeyed("keyed");
  const std::string indexed = MakeIndexed();
  const std::string text(181, 'p');
  const int shared = Open(keyed);
  ASSERT_GT(shared, 0);
  EXPECT_EQ(VelkPasswordSet(shared + 1000, text.c_str(), 181, 0), -47);  // before the lookup
  EXPECT_EQ(VelkPasswordSet(shared + 1000, nullptr, 5, 0), -61);
  EXPECT_EQ(VelkPasswordSet(shared + 1000, "pw", 2, 0), -184);
  EXPECT_EQ(VelkPasswordSet(shared, "pw", 2, 0), -14);  // not held exclusively
  Close(shared);

  const int sharedIndexed = Open(indexed);
  EXPECT_EQ(VelkPasswordSet(sharedIndexed, "pw", 2, 0), -14);
  Close(sharedIndexed);
  const int exclusiveIndexed = Open(indexed, kOpenExclusive);
  EXPECT_EQ(VelkPasswordSet(exclusiveIndexed, "pw", 2, 0), -18);
  Close(exclusiveIndexed);

  const int readOnly = Open(keyed, kOpenExclusive | kOpenReadOnly);
  ASSERT_GT(readOnly, 0);
  EXPECT_EQ(VelkPasswordSet(readOnly, "pw", 2, 1), -14);
  Close(readOnly);

  // 180 bytes are accepted; type 7 counts as type 0.
  const int exclusive = Open(keyed, kOpenExclusive);
  EXPECT_EQ(VelkPasswordSet(exclusive, text.c_str(), 180, 7), 1);
  Close(exclusive);
  EXPECT_EQ(TryOpen(keyed, kOpenReadOnly, nullptr), -54);
  EXPECT_EQ(TryOpen(keyed, 0, text.substr(0, 8).c_str()), 0);
  EXPECT_EQ(ReadFileBytes(keyed, 255, 1)[0] & 0x04, 0);
}

TEST_P(PasswordCalls, CopyChecksInOrderAndCopies) {
  const std::string source = MakeProtected("source", 3);
  const std::string plain = MakeKeyed("plain");
  const std::string target = MakeKeyed("target");
  const std::string indexed = MakeIndexed();
  const int from = Open(source, 0, "pw");
  const int none = Open(plain);
  const int idx = Open(indexed, kOpenExclusive);
  ASSERT_GT(from, 0);

  EXPECT_EQ(VelkPasswordCopy(idx, from), -18);         // target not keyed
  int to = Open(target);
  EXPECT_EQ(VelkPasswordCopy(to, from + 1000), -184);  // source unknown
  EXPECT_EQ(VelkPasswordCopy(to, from), -14);          // not held exclusively
  Close(to);
  to = Open(target, kOpenExclusive | kOpenReadOnly);
  EXPECT_EQ(VelkPasswordCopy(to, from), -14);          // read-only handle
  Close(to);
  to = Open(target, kOpenExclusive);
  EXPECT_EQ(VelkPasswordCopy(to, idx), -18);           // source not keyed
  EXPECT_EQ(VelkPasswordCopy(to, none), -54);          // source without password
  EXPECT_EQ(VelkPasswordCopy(to, from), 1);
  EXPECT_EQ(VelkPasswordCopy(to, from), -14);          // now it has one
  Close(to);
  EXPECT_EQ(TryOpen(target, 0, nullptr), -54);
  EXPECT_EQ(TryOpen(target, kOpenReadOnly, nullptr), 0);  // type 3 copied
  EXPECT_EQ(TryOpen(target, 0, "pw"), 0);
  EXPECT_TRUE(ReadFileBytes(target, 255, 1)[0] & 0x04);
}

TEST_P(PasswordCalls, EntryCopiedByteForByteFailsWhileTheCopyCallWorks) {
  const std::string source = MakeProtected("source", 0);
  const std::string forged = MakeKeyed("forged");
  const std::string copied = MakeKeyed("copied");
  const int from = Open(source, 0, "pw");
  uint8_t entry[64];
  size_t size = sizeof entry;
  ASSERT_EQ(VelkDictionaryRead(from, 1, entry, &size), 1);  // the password entry
  ASSERT_EQ(entry[0], 3);
  int h = Open(forged);
  static const char kHead[] = "\b<header>";
  ASSERT_EQ(VelkDictionaryWrite(h, 0, kHead, 9), 1);
  ASSERT_EQ(VelkDictionaryWrite(h, 1, entry, int(size)), 1);
  Close(h);
  EXPECT_EQ(TryOpen(forged, 0, "pw"), -62);
  EXPECT_EQ(TryOpen(forged, kOpenReadOnly, nullptr), -62);

  h = Open(copied, kOpenExclusive);
  ASSERT_EQ(VelkPasswordCopy(h, from), 1);
  Close(h);
  EXPECT_EQ(TryOpen(copied, 0, "pw"), 0);
  EXPECT_EQ(TryOpen(copied, 0, nullptr), -54);
}

TEST_P(PasswordCalls, CopyNeedsBothHandlesOnOneServiceWhenMultithreaded) {
  const std::string source = MakeProtected("source", 0);
  const std::string target = MakeKeyed("target");
  const int other = OtherService();
  const int from = Open(source, 0, "pw", other);
  const int to = Open(target, kOpenExclusive);
  ASSERT_GT(from, 0);
  // Two remote services are two server sessions: neither can name the
  // other's handle, so the copy is refused as a source of the wrong kind.
  EXPECT_EQ(VelkPasswordCopy(to, from), Mode() ? -184 : Remote() ? -18 : 1);
}

TEST_P(PasswordCalls, RemoveChecksInOrderAndRemoves) {
  const std::string path = MakeProtected("file", 2);
  const std::string indexed = MakeIndexed();
  const int idx = Open(indexed, kOpenExclusive);
  EXPECT_EQ(VelkPasswordRemove(idx), -18);
  int h = Open(path, kOpenExclusive | kOpenReadOnly, "pw");
  EXPECT_EQ(VelkPasswordRemove(h), -14);
  Close(h);
  h = Open(path, 0, "pw");
  EXPECT_EQ(VelkPasswordRemove(h), -14);
  Close(h);

  // A file whose header counts one record.
  WriteFileBytes(path, 14, {0, 0, 0, 1});
  h = Open(path, kOpenExclusive, "pw");
  EXPECT_EQ(VelkPasswordRemove(h), -14);
  Close(h);
  WriteFileBytes(path, 14, {0, 0, 0, 0});

  h = Open(path, kOpenExclusive, "pw");
  EXPECT_EQ(VelkPasswordRemove(h), 1);
  Close(h);
  EXPECT_EQ(TryOpen(path, 0, nullptr), 0);
  EXPECT_EQ(ReadFileBytes(path, 255, 1)[0] & 0x04, 0);
  // The file has no password now, so one can be copied in again.
  const std::string source = MakeProtected("source", 1);
  const int from = Open(source, 0, "pw");
  h = Open(path, kOpenExclusive);
  EXPECT_EQ(VelkPasswordCopy(h, from), 1);
}

TEST_P(PasswordCalls, ClearKeepsThePassword) {
  const std::string path = MakeProtected("file", 0);
  EXPECT_EQ(TryOpen(path, kOpenClear, nullptr), -54);
  EXPECT_EQ(TryOpen(path, kOpenClear, "pw"), 0);
  EXPECT_EQ(TryOpen(path, 0, nullptr), -54);
  EXPECT_EQ(TryOpen(path, 0, "pw"), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, PasswordCalls, ::testing::ValuesIn(ModesAndKinds()), ModeName);

}  // namespace
}  // namespace velk::testing
