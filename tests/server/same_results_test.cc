// One seeded sequence of C API calls run twice in one process: on a local
// service over a local directory, and on a remote service through a real
// velk-server (plain TCP and TLS) over its data root. Every return code and
// every output value must agree, and the files left on disk must be the same
// byte for byte apart from their creation stamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "verify/file_verifier.h"
#include "server/server_process.h"
#include "temp_dir.h"
#include "velk.h"

namespace velk::testing {
namespace {

// Both runs depend on this layout: key 0 in offsets 0 to 5, key 1 in 6 to 9, blanks at 10 and 11,
// and a random number from offset 12 on.
constexpr int kRecordLength = 40;
constexpr size_t kCreationStamp = 232;  // u32 in the keyed header

// Turns each step into one line of text, so that two runs can be compared line by line. It holds
// only a reference, so the log must outlive it.
class Recorder {
 public:
  explicit Recorder(std::vector<std::string>& log) : log_(log) {}
  // The format matters to the test at the end, which counts lines containing " rc=1 [". A detail
  // that starts with a bracket therefore counts as data returned, while an empty detail adds
  // nothing after the code, not even a space.
  void Note(const std::string& what, long long rc, const std::string& detail = {}) {
    log_.push_back(what + " rc=" + std::to_string(rc) + (detail.empty() ? "" : " " + detail));
  }
  // The length is passed explicitly, so zero bytes inside the data are kept and compared too. Null
  // data or a length of zero or less gives "[]".
  static std::string Bytes(const void* data, long long length) {
    if (data == nullptr || length <= 0) return "[]";
    return "[" + std::string(static_cast<const char*>(data), static_cast<size_t>(length)) + "]";
  }

 private:
  std::vector<std::string>& log_;
};

std::string RecordText(std::mt19937& random) {
  // Key 0 is bytes 1..6, key 1 bytes 7..10: few distinct values so that
  // duplicates, replaces and misses all happen.
  std::string record(kRecordLength, ' ');
  // Gives k10000 to k10059, six characters each, exactly the width of key 0, so the replacement
  // below moves nothing behind it.
  const std::string k0 = "k" + std::to_string(10000 + random() % 60);
  // Gives a100 to a108, four characters for key 1. With only nine values, many records share one.
  const std::string k1 = "a" + std::to_string(100 + random() % 9);
  record.replace(0, 6, k0);
  record.replace(6, 4, k1);
  record.replace(12, 8, std::to_string(random()));
  return record;
}

// Runs the sequence on `service`; `dir` is prepended to every path.
void RunSequence(int service, const std::string& dir, std::vector<std::string>& log) {
  Recorder r(log);
  // The seed is fixed and no draw depends on a return code, so the second run makes the same calls
  // as the first. A draw made only after a success would let the two runs drift apart at their
  // first difference.
  std::mt19937 random(20261225);
  const std::string keyed = dir + "keyed.dat", indexed = dir + "indexed.dat", gone = dir + "gone.dat";
  // Positions in the layout count from 1: [0:7:4] is key 1, the four bytes at offset 6 of the
  // record.
  r.Note("create keyed", VelkFileCreate(service, keyed.c_str(), 1, kRecordLength, 0, 0,
                                        "[0:1:6],[0:7:4]", 0, 1, ';'));
  r.Note("create again", VelkFileCreate(service, keyed.c_str(), 1, kRecordLength, 0, 0, "[0:1:6]", 0, 1, ';'));
  // The open of a missing file below uses this same path, so it depends on this call creating
  // nothing.
  r.Note("create bad kind", VelkFileCreate(service, gone.c_str(), 7, 10, 0, 0, nullptr, 0, 0, 0));
  r.Note("create indexed", VelkFileCreate(service, indexed.c_str(), 2, 16, 0, 100, nullptr, 0, 0, 0));
  int h = 0, second = 0;
  r.Note("open missing", VelkOpen(service, &h, gone.c_str(), 0, nullptr, nullptr, 0));
  r.Note("open", VelkOpen(service, &h, keyed.c_str(), 0, nullptr, nullptr, 0));
  // Some reads in the loop go through this handle while h writes and removes, so the comparison
  // also covers two handles on one file.
  r.Note("open second", VelkOpen(service, &second, keyed.c_str(), 0, nullptr, nullptr, 0x04));
  // Tried here with two handles open and again after the second is closed, so both situations are
  // compared.
  r.Note("file lock with two handles", VelkFileLock(h));
  for (int step = 0; step < 400; ++step) {
    // Drawn on every step, even when the step writes nothing: lookups and removals take their keys
    // from it. Because the values are few, such a key often matches a record written earlier.
    const std::string record = RecordText(random);
    DataRef data{kRecordLength, const_cast<char*>(record.data())};
    DataRef key0{6, const_cast<char*>(record.data())}, key1{4, const_cast<char*>(record.data() + 6)};
    // Starts as a null pointer and is filled in by the call. What it points to is copied into the
    // log before the next call on any handle.
    DataRef out{0, nullptr};
    // Three of the sixteen values are writes, so 400 steps make about 75 of them.
    const int which = static_cast<int>(random() % 16);
    const int mode = static_cast<int>(random() % 3);
    // These are logged even when the call fails, so they start at zero on every step. Left unset,
    // they could differ between the runs for no reason of the library's.
    int64_t position = 0;
    int number = 0, value = 0;
    char buffer[64];
    switch (which) {
      case 0: case 1: case 2:
        r.Note("write", VelkWrite(h, &data, static_cast<int>(random() % 2)));
        break;
      case 3: {
        const int rc = VelkKeyRead(h, &out, &key0, 0, mode);
        r.Note("key read 0", rc, rc > 0 ? Recorder::Bytes(out.data, out.length) : "");
        break;
      }
      case 4: {
        // With -1 the key used is that of the last lookup, so the four bytes of key1 may also be
        // looked up in the six-byte key 0.
        const int rc = VelkKeyRead(h, &out, &key1, static_cast<int>(random() % 2) ? 1 : -1, 4);
        r.Note("key read 1/-1", rc, rc > 0 ? Recorder::Bytes(out.data, out.length) : "");
        break;
      }
      case 5: {
        const int rc = VelkRead(h, &out, mode);
        r.Note("read", rc, rc > 0 ? Recorder::Bytes(out.data, out.length) : "");
        break;
      }
      case 6: {
        const int rc = VelkRecordRead(second, &out, 1 + static_cast<int>(random() % 40),
                                      static_cast<int>(random() % 3) - 1, 1);
        r.Note("record read", rc, rc > 0 ? Recorder::Bytes(out.data, out.length) : "");
        break;
      }
      case 7:
        r.Note("key remove", VelkKeyRemove(h, &key0));
        break;
      case 8: {
        // The length goes in as the buffer's capacity, 0 to 7, and is logged as the call leaves
        // it. Key 0 needs six bytes and key 1 four, so a capacity of 2 is too short for either.
        // The buffer itself is logged only on success, since nothing has filled it otherwise.
        DataRef got{static_cast<int32_t>(random() % 8), buffer};
        const int rc = VelkGetKey(h, &got, static_cast<int>(random() % 2), static_cast<int>(random() % 7));
        r.Note("get key", rc, "len=" + std::to_string(got.length) + (rc > 0 ? Recorder::Bytes(buffer, got.length) : ""));
        break;
      }
      case 9:
        r.Note("key seek", VelkKeySeek(h, &key1, 1));
        break;
      case 10: {
        const int rc = VelkGetKeyPosition(second, &key0, 0, &position);
        r.Note("key position", rc, std::to_string(position));
        break;
      }
      case 11: {
        // Two calls share one log line here, so the index printed for a mismatch counts lines, not
        // calls.
        const int rc = VelkGetNextPosition(h, -1, &position);
        const int rc2 = VelkGetRecordNumber(h, &number, -1);
        r.Note("next position", rc, std::to_string(position) + " number rc=" + std::to_string(rc2) +
                                        " " + std::to_string(number));
        break;
      }
      case 12:
        r.Note("direction", VelkExecuteDirection(h, static_cast<int>(random() % 5) - 2));
        break;
      case 13:
        r.Note("record remove", VelkRecordRemove(h, 1 + static_cast<int>(random() % 30), 1));
        break;
      case 14: {
        const int rc = VelkIndexRead(second, &out, random() % 40, 0);
        r.Note("index read", rc, rc > 0 ? Recorder::Bytes(out.data, out.length) : "");
        break;
      }
      case 15: {
        const int info = static_cast<int>(random() % 15);
        const int rc = VelkGetFileInfo(h, info, &value);
        // The creation stamp and the file length (on-disk size) are the
        // only facts that may differ... the stamp does: a clock value.
        r.Note("file info " + std::to_string(info), rc, info == 12 ? "" : std::to_string(value));
        break;
      }
    }
  }
  // Key number -1 follows the key of the handle's last lookup.
  for (int key : {1, 0, 1}) {
    const std::string record = RecordText(random);
    DataRef data{kRecordLength, const_cast<char*>(record.data())};
    DataRef key0{6, const_cast<char*>(record.data())}, key1{4, const_cast<char*>(record.data() + 6)};
    DataRef out{0, nullptr};
    r.Note("write", VelkWrite(h, &data, 1));
    // Sets the key that -1 stands for in the read below. Going from 1 to 0 and back to 1 changes
    // it on each pass, so a side that kept an old key number would give a different result.
    r.Note("seek", VelkKeySeek(h, key == 1 ? &key1 : &key0, key));
    const int rc = VelkKeyRead(h, &out, key == 1 ? &key1 : &key0, -1, 0);
    r.Note("key read -1", rc, rc > 0 ? Recorder::Bytes(out.data, out.length) : "");
  }
  r.Note("close second", VelkClose(second));
  r.Note("close unknown", VelkClose(second));
  r.Note("file lock", VelkFileLock(h));
  const char note[] = "a dictionary note";
  // The size includes the closing zero: 17 characters and one more, 18 bytes. The four-byte read
  // that follows is therefore too short.
  r.Note("dictionary write", VelkDictionaryWrite(h, 1, note, sizeof note));
  char buffer[512];
  size_t size = 4;
  r.Note("dictionary read short", VelkDictionaryRead(h, 1, buffer, &size), std::to_string(size));
  size = sizeof buffer;
  int rc = VelkDictionaryRead(h, 1, buffer, &size);
  r.Note("dictionary read", rc, std::to_string(size) + Recorder::Bytes(buffer, rc > 0 ? static_cast<long long>(size) : 0));
  for (int info : {0, 1, 2, 3, 9}) {
    // Reset before each call, because the previous one may have changed it.
    size = sizeof buffer;
    rc = VelkGetDictionaryInfo(h, buffer, &size, info);
    r.Note("dictionary info " + std::to_string(info), rc, std::to_string(size));
  }
  size = 3;
  r.Note("key layout short", VelkGetKeyLayout(h, buffer, &size), std::to_string(size));
  size = sizeof buffer;
  rc = VelkGetKeyLayout(h, buffer, &size);
  r.Note("key layout", rc, std::to_string(size) + Recorder::Bytes(buffer, rc > 0 ? static_cast<long long>(size) : 0));
  size_t needed = 0;
  r.Note("raw layout probe", VelkGetRawKeyLayout(h, buffer, &needed), std::to_string(needed));
  size = sizeof buffer;  // success leaves the size as it was
  rc = VelkGetRawKeyLayout(h, buffer, &size);
  // The size is still 512 after a success, so the length comes from the probe. Using the size
  // would also log what earlier calls left in the buffer.
  r.Note("raw layout", rc, std::to_string(size) + Recorder::Bytes(buffer, rc > 0 ? static_cast<long long>(needed) : 0));
  // A fixed time instead of the clock, so that both runs can read back the same value.
  r.Note("set file time", VelkSetFileTime(h, 1700000000, 1));
  uint64_t time = 0;
  r.Note("get file time", VelkGetFileTime(h, &time, 1), std::to_string(time));
  r.Note("bad time kind", VelkGetFileTime(h, &time, 5));
  r.Note("unlock", VelkFileUnlock(h));
  r.Note("unlock again", VelkFileUnlock(h));
  r.Note("close", VelkClose(h));
  // A password's stored check value depends on the file's creation stamp,
  // so the protected file is not among those compared byte for byte.
  const std::string protectedFile = dir + "protected.dat";
  r.Note("create protected", VelkFileCreate(service, protectedFile.c_str(), 1, 20, 0, 0, "[0:1:4]", 0, 1, 0));
  r.Note("open protected", VelkOpen(service, &h, protectedFile.c_str(), 0, nullptr, nullptr, 0x01));
  r.Note("password set", VelkPasswordSet(h, "secret", 6, 1));
  r.Note("close", VelkClose(h));
  // No close follows, as this open is meant to be refused. The next open reuses h.
  r.Note("open without password", VelkOpen(service, &h, protectedFile.c_str(), 0, nullptr, nullptr, 0));
  r.Note("open read-only without password", VelkOpen(service, &h, protectedFile.c_str(), 0, nullptr, nullptr, 0x04));
  r.Note("close", VelkClose(h));
  r.Note("open with password", VelkOpen(service, &h, protectedFile.c_str(), 0, "secret", nullptr, 0));
  r.Note("close", VelkClose(h));

  int ix = 0;
  r.Note("open indexed", VelkOpen(service, &ix, indexed.c_str(), 0, nullptr, nullptr, 0x01));
  for (uint64_t i = 0; i < 12; ++i) {
    const std::string record = "record " + std::to_string(i * 7);
    DataRef data{static_cast<int32_t>(record.size()), const_cast<char*>(record.data())};
    // The indexes come out of order and without repeats: 0, 3, 6, 9, 12, 2, 5, 8, 11, 1, 4, 7.
    // Index 10 stays empty, and the last argument alternates between 0 and 1.
    r.Note("index write", VelkIndexWrite(ix, &data, i * 3 % 13, static_cast<int>(i % 2)));
    int64_t position = 0;
    r.Note("position", VelkGetPosition(ix, &position), std::to_string(position));
  }
  // Index 3 was written on the second pass, so the first removal has a record to remove and the
  // second finds it gone.
  r.Note("index remove", VelkIndexRemove(ix, 3));
  r.Note("index remove again", VelkIndexRemove(ix, 3));
  r.Note("position seek", VelkPositionSeek(ix, 5));
  r.Note("position seek far", VelkPositionSeek(ix, 1000));
  DataRef out{0, nullptr};
  // What these reads return shows where the two seeks above left the handle.
  for (int i = 0; i < 6; ++i) {
    rc = VelkRead(ix, &out, 0);
    r.Note("indexed read", rc, rc > 0 ? Recorder::Bytes(out.data, out.length) : "");
  }
  // Index 9 was written when i was 3, so its record is "record 21". The unlock that follows
  // releases it.
  rc = VelkIndexRead(ix, &out, 9, 2);
  r.Note("indexed read and lock", rc, rc > 0 ? Recorder::Bytes(out.data, out.length) : "");
  r.Note("record unlock", VelkRecordUnlock(ix));
  r.Note("flush", VelkFlush(ix));
  DataRef someKey{2, const_cast<char*>("ab")};
  r.Note("key read on indexed", VelkKeyRead(ix, &out, &someKey, 0, 0));
  // Tried while the file is open, then after its close, then once more when it should be gone.
  // Only keyed.dat has to survive the sequence, because the test compares it afterwards.
  r.Note("erase open file", VelkErase(service, indexed.c_str()));
  r.Note("purge", VelkPurge(ix));
  r.Note("close indexed", VelkClose(ix));
  int option = 0;
  r.Note("lib option", VelkGetLibOption(service, 4, &option), std::to_string(option));
  r.Note("service option", VelkGetServiceOption(service, 0, &option), std::to_string(option));
  r.Note("set service option", VelkSetServiceOption(service, 0, 1));
  r.Note("service option", VelkGetServiceOption(service, 0, &option), std::to_string(option));
  r.Note("erase", VelkErase(service, indexed.c_str()));
  r.Note("erase again", VelkErase(service, indexed.c_str()));
}

class SameResults : public ::testing::TestWithParam<Transport> {};

TEST_P(SameResults, LocalAndRemoteAgreeCallForCallAndByteForByte) {
  ASSERT_EQ(VelkLibInit(1), 1);
  TempDir local, root, scratch;
  ServerProcess server(root.path(), scratch.path(), GetParam());
  std::vector<std::string> localLog, remoteLog;
  int service = 0;
  ASSERT_EQ(VelkCreateService(&service, nullptr, 0, 0, nullptr, nullptr, nullptr), 1);
  // The local run needs full paths. The remote run passes bare names, which the server resolves
  // under its data root, where the test later finds keyed.dat.
  RunSequence(service, local.path() + "/", localLog);
  ASSERT_EQ(VelkDestroyService(service), 1);
  const int remote = server.Connect();
  ASSERT_NE(remote, 0);
  RunSequence(remote, "", remoteLog);
  // Ends the remote service before the files are read from disk.
  ASSERT_EQ(VelkDestroyService(remote), 1);

  // The sequence must reach real results, not only refusals.
  const auto successes = std::count_if(localLog.begin(), localLog.end(), [](const std::string& line) {
    // Matches lines such as "read rc=1 [...]", where a record came back. Plain writes have no
    // detail and "get key" starts its detail with "len=", so neither counts.
    return line.find(" rc=1 [") != std::string::npos;
  });
  EXPECT_GT(successes, 60);
  // Must stop the test on a mismatch, as the loop below uses one index for both logs.
  ASSERT_EQ(localLog.size(), remoteLog.size());
  for (size_t i = 0; i < localLog.size(); ++i) EXPECT_EQ(localLog[i], remoteLog[i]) << "call " << i;
  std::vector<uint8_t> mine = ReadFileBytes(local.File("keyed.dat"), 0, 1 << 20);
  std::vector<uint8_t> theirs = ReadFileBytes(root.File("keyed.dat"), 0, 1 << 20);
  // Makes sure the four stamp bytes, 232 to 235, exist before they are overwritten. The equal
  // sizes checked next extend this to the other file.
  ASSERT_GT(mine.size(), kCreationStamp + 4);
  ASSERT_EQ(mine.size(), theirs.size());
  std::fill_n(mine.begin() + kCreationStamp, 4, 0);
  std::fill_n(theirs.begin() + kCreationStamp, 4, 0);
  std::string differing;
  // Collects the offsets of differing bytes and stops once the text reaches 200 characters, so two
  // very different files still give a readable message.
  for (size_t i = 0; i < mine.size() && differing.size() < 200; ++i) {
    if (mine[i] != theirs[i]) differing += " " + std::to_string(i);
  }
  EXPECT_TRUE(differing.empty()) << "bytes differ at" << differing;
  // Equal bytes only show that both sides did the same. This checks the structure of the file as
  // well.
  const keyed::VerifyReport report = keyed::VerifyKeyedFile(root.File("keyed.dat"));
  EXPECT_TRUE(report.ok) << (report.problems.empty() ? "" : report.problems.front());
  EXPECT_EQ(server.Stop(), 0);
}

// Runs the whole comparison once per transport, with the transport's name as the suffix of the
// test name.
INSTANTIATE_TEST_SUITE_P(Transports, SameResults, ::testing::Values(Transport::kPlain, Transport::kTls),
                         [](const auto& info) { return info.param == Transport::kTls ? "Tls" : "Plain"; });

}  // namespace
}  // namespace velk::testing
