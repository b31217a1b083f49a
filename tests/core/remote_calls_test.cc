// Every exported call on a file of a remote service: the request it sends
// (byte for byte, sequence number included) and what it makes of the reply,
// as one table run against a scripted loopback server, in single- and
// multithreaded mode.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "core/library_state.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/library_settings.h"
#include "store/open_files.h"
#include "tests/core/remote_peer.h"
#include "tests/core/test_support.h"
#include "velk.h"

namespace {

using velk::testing::Be16;
using velk::testing::Be32;
using velk::testing::Be64;
using velk::testing::DataField;
using velk::testing::DataReply;
using velk::testing::RequestFrame;
using velk::testing::ScriptedServer;
using velk::testing::Status;
using velk::testing::TextField;

// Runs a table of client calls against a scripted server and compares the raw request, the result
// and the stored outputs with literal expectations. For each row the fixture initialises the
// library, creates a remote service and opens one file, whose scripted reply assigns this channel
// number; the test body then queues the row's reply, makes the call and looks at what was sent. A
// reply has to be queued before the call that waits for it. Calls the client refuses by itself
// queue none and must leave the request count alone. Each row runs in both library modes.
constexpr uint32_t kChannel = 5;
// The scripted open reports this length and VelkOpen returns it. The client also holds writes
// against it: a record of 101 bytes is refused with -2 before anything is sent.
constexpr int32_t kRecordLength = 100;

// The outputs a call may write, reset before every case.
struct Outputs {
  // The -7 values mark outputs that no call has written, so a check can tell "nothing stored" from
  // a stored 0.
  char buffer[64] = {};
  DataRef record = {-7, nullptr};
  // The length is the room offered to VelkGetKey: 10 goes out in the request, and a reply of 11
  // bytes gives -181 although the buffer itself has 64. The pointer leads into this same object,
  // so a copied Outputs would still write to the buffer of the one it was copied from.
  DataRef key = {10, buffer};
  size_t size = sizeof buffer;
  int64_t position = -7;
  int number = -7;
  uint64_t time = 0;
};

// Everything a row's lambdas work on. They capture nothing, so one table can serve many tests,
// each with a harness of its own inside its fixture.
struct Harness {
  int service = 0;
  int handle = 0;
  Outputs out;
};

// One row: what to call, what must go over the wire, what comes back and what the caller must see.
// With operation -1 the fields and the reply are not used. A null check becomes an empty function,
// which the test body skips.
struct CallCase {
  const char* name;
  std::function<int(Harness&)> call;
  int operation;       // -1: no request may be sent
  std::string fields;  // the request's fields after the header
  std::string reply;   // the server's reply body
  int expected;
  std::function<void(Harness&)> check;  // further checks of the outputs
};

// GoogleTest finds this by argument lookup when it prints a parameter. Without it a failing row
// would be shown as the raw bytes of the struct instead of its name.
void PrintTo(const CallCase& c, std::ostream* out) { *out << c.name; }

// Requests on an open file start with this field. Those that name a service instead, such as
// FileCreate, Erase and the option calls, go without it.
std::string Channel() { return Be32(kChannel); }

// Copies the bytes a call returned, zeros included. It needs a record the call has filled in: the
// initial length -7 would turn into a huge size and the string could not be built.
std::string Record(const DataRef& ref) {
  return std::string(static_cast<const char*>(ref.data), static_cast<size_t>(ref.length));
}

// The casts only satisfy the DataRef type, whose pointer is not const. These are string literals,
// so they may be passed as input but never as a place to store a result. The lengths leave out the
// closing zero.
const DataRef kKey = {2, const_cast<char*>("k1")};
const DataRef kRecord = {3, const_cast<char*>("abc")};

// Operation numbers and field widths are written out by hand rather than taken from the client's
// own definitions, so a change to the wire format on the client side fails here. When adding a
// row, list the fields in sending order and give it a name not used before.
std::vector<CallCase> Cases() {
  return {
      // ---- Handles ----
      {"Close", [](Harness& h) { return VelkClose(h.handle); }, 0, Channel(), Status(0), 1,
       [](Harness& h) {
         // The handle is gone after the first close, so the second finds nothing and gives -184.
         // The next row expects the same when the server answers -12: the client reports 1 and
         // gives the handle up anyway.
         EXPECT_EQ(VelkClose(h.handle), -184);
         // The fixture opened just one file, so an empty list shows that closing the handle
         // removed the file's entry as well.
         EXPECT_EQ(velk::store::FirstOpenFile(), nullptr);
       }},
      {"CloseRefusedStillCloses", [](Harness& h) { return VelkClose(h.handle); }, 0, Channel(),
       Status(-12), 1, [](Harness& h) { EXPECT_EQ(VelkClose(h.handle), -184); }},

      // ---- Record access ----
      {"Read", [](Harness& h) { return VelkRead(h.handle, &h.out.record, 0); }, 36,
       Channel() + Be16(0), DataReply("abcd"), 1,
       [](Harness& h) { EXPECT_EQ(Record(h.out.record), "abcd"); }},
      {"ReadEmptyRecord", [](Harness& h) { return VelkRead(h.handle, &h.out.record, 1); }, 36,
       Channel() + Be16(1), DataReply(""), 1,
       [](Harness& h) {
         // Both outputs start out different, at -7 and null, so these lines prove that an empty
         // record is stored as a result: length 0 with a pointer that is not null.
         EXPECT_EQ(h.out.record.length, 0);
         EXPECT_NE(h.out.record.data, nullptr);
       }},
      {"ReadRefused", [](Harness& h) { return VelkRead(h.handle, &h.out.record, 2); }, 36,
       Channel() + Be16(2), Status(-3), -3, nullptr},
      {"ReadDataBeyondTheBody", [](Harness& h) { return VelkRead(h.handle, &h.out.record, 0); },
       36, Channel() + Be16(0), Status(0) + Be32(5) + "abcd", -181, nullptr},
      {"ReadStatusOnly", [](Harness& h) { return VelkRead(h.handle, &h.out.record, 0); }, 36,
       Channel() + Be16(0), Status(0), -181, nullptr},
      {"KeyRead",
       [](Harness& h) { return VelkKeyRead(h.handle, &h.out.record, &kKey, 2, 4); }, 25,
       Channel() + DataField("k1") + Be32(2) + Be16(4), DataReply("rec"), 1,
       [](Harness& h) { EXPECT_EQ(Record(h.out.record), "rec"); }},
      {"KeyReadCurrentKey",
       [](Harness& h) {
         // Key number -1 means the channel's current key. Planting 3 here makes the translation
         // visible: the request must carry 3, not -1. The fixture's single open file uses entry 0
         // of the table.
         velk::store::ChannelTable()[0].currentKey = 3;
         return VelkKeyRead(h.handle, &h.out.record, &kKey, -1, 0);
       },
       25, Channel() + DataField("k1") + Be32(3) + Be16(0), DataReply("r"), 1, nullptr},
      {"IndexRead",
       [](Harness& h) { return VelkIndexRead(h.handle, &h.out.record, 7, 2); }, 21,
       Channel() + Be64(7) + Be16(2), DataReply("seven"), 1,
       [](Harness& h) {
         EXPECT_EQ(Record(h.out.record), "seven");
         // This call sends no request, so the 7 can only come from the client, which noted the
         // index after the successful read. Right after the open the position is 0.
         EXPECT_EQ(VelkGetPosition(h.handle, &h.out.position), 1);
         EXPECT_EQ(h.out.position, 7) << "the client's own position";
       }},
      {"IndexReadTooFar",
       [](Harness& h) { return VelkIndexRead(h.handle, &h.out.record, 2147483648ull, 0); }, -1,
       "", "", -42, nullptr},
      {"RecordRead",
       [](Harness& h) { return VelkRecordRead(h.handle, &h.out.record, 3, -2, 1); }, 37,
       Channel() + Be32(3) + Be32(static_cast<uint32_t>(-2)) + Be16(1), DataReply("third"), 1,
       [](Harness& h) { EXPECT_EQ(Record(h.out.record), "third"); }},
      {"RecordReadNumberZero",
       [](Harness& h) { return VelkRecordRead(h.handle, &h.out.record, 0, 0, 0); }, -1, "", "",
       -42, nullptr},
      {"GetKey", [](Harness& h) { return VelkGetKey(h.handle, &h.out.key, 1, 7); }, 12,
       Channel() + Be32(10) + Be32(1) + Be16(7), DataReply("key"), 1,
       [](Harness& h) {
         // On entry the length was the room, 10; on return it is the length of the key, 3. When
         // the server answers -47 the same field receives the needed length instead, 20 in the
         // next row.
         EXPECT_EQ(h.out.key.length, 3);
         // Compared by count, because the reply carries three bytes and no closing zero.
         EXPECT_EQ(std::string(h.out.buffer, 3), "key");
       }},
      {"GetKeyTooSmall", [](Harness& h) { return VelkGetKey(h.handle, &h.out.key, 0, 0); }, 12,
       Channel() + Be32(10) + Be32(0) + Be16(0), Status(-47) + Be32(20), -47,
       [](Harness& h) { EXPECT_EQ(h.out.key.length, 20) << "the needed length"; }},
      {"GetKeyLongerThanAnnounced",
       [](Harness& h) { return VelkGetKey(h.handle, &h.out.key, 0, 0); }, 12,
       Channel() + Be32(10) + Be32(0) + Be16(0), DataReply("eleven byte"), -181, nullptr},
      {"KeySeek", [](Harness& h) { return VelkKeySeek(h.handle, &kKey, 1); }, 27,
       Channel() + DataField("k1") + Be32(1), Status(0), 1, nullptr},
      {"PositionSeek", [](Harness& h) { return VelkPositionSeek(h.handle, 7); }, 33,
       Channel() + std::string("\0\0\0\0\0\0\0\x07", 8), Status(0), 1, nullptr},
      {"PositionSeekTooFar",
       [](Harness& h) { return VelkPositionSeek(h.handle, 1ull << 40); }, -1, "", "", -42,
       nullptr},
      {"GetPositionSendsNothing",
       [](Harness& h) { return VelkGetPosition(h.handle, &h.out.position); }, -1, "", "", 1,
       [](Harness& h) { EXPECT_EQ(h.out.position, 0); }},
      {"GetNextPosition",
       [](Harness& h) { return VelkGetNextPosition(h.handle, 2, &h.out.position); }, 16,
       Channel() + Be32(2), Status(0) + Be64(0x100000009ull), 1,
       [](Harness& h) { EXPECT_EQ(h.out.position, 0x100000009ll); }},
      {"GetNextPositionShortBody",
       [](Harness& h) { return VelkGetNextPosition(h.handle, 2, &h.out.position); }, 16,
       Channel() + Be32(2), Status(0) + std::string(7, '\0'), -181,
       [](Harness& h) { EXPECT_EQ(h.out.position, -7) << "nothing stored"; }},
      {"GetKeyPosition",
       [](Harness& h) { return VelkGetKeyPosition(h.handle, &kKey, 0, &h.out.position); }, 14,
       Channel() + DataField("k1") + Be32(0), Status(0) + Be64(42), 1,
       [](Harness& h) { EXPECT_EQ(h.out.position, 42); }},
      {"GetRecordNumber",
       [](Harness& h) { return VelkGetRecordNumber(h.handle, &h.out.number, 1); }, 19,
       Channel() + Be32(1), Status(0) + Be32(12) + "ignored", 1,
       [](Harness& h) { EXPECT_EQ(h.out.number, 12); }},

      // ---- Record update ----
      {"Write", [](Harness& h) { return VelkWrite(h.handle, &kRecord, 5); }, 44,
       Channel() + DataField("abc") + Be32(1), Status(0), 1, nullptr},
      {"WriteNoReplace", [](Harness& h) { return VelkWrite(h.handle, &kRecord, 0); }, 44,
       Channel() + DataField("abc") + Be32(0), Status(-12), -12, nullptr},
      {"KeyWrite", [](Harness& h) { return VelkKeyWrite(h.handle, &kRecord, &kKey, 0); }, 28,
       Channel() + DataField("abc") + DataField("k1") + Be32(0), Status(0), 1, nullptr},
      {"IndexWrite", [](Harness& h) { return VelkIndexWrite(h.handle, &kRecord, 4, -1); }, 23,
       Channel() + DataField("abc") + Be64(4) + Be32(1), Status(0), 1,
       [](Harness& h) {
         // A write by index moves the client's position just as a read by index does, here to 4.
         // The replace argument is reduced to 0 or 1 before sending: -1 here and 5 in the Write
         // row both go out as 1.
         EXPECT_EQ(VelkGetPosition(h.handle, &h.out.position), 1);
         EXPECT_EQ(h.out.position, 4);
       }},
      {"IndexWriteLongerThanTheRecord",
       [](Harness& h) {
         // One byte more than the record length learned at the open. The length alone decides, so
         // the contents don't matter.
         static char longRecord[kRecordLength + 1];
         const DataRef tooLong = {kRecordLength + 1, longRecord};
         return VelkIndexWrite(h.handle, &tooLong, 0, 0);
       },
       -1, "", "", -2, nullptr},
      {"IndexWriteTooFar",
       [](Harness& h) { return VelkIndexWrite(h.handle, &kRecord, 2147483648ull, 0); }, -1, "",
       "", -42, nullptr},
      {"Remove", [](Harness& h) { return VelkRemove(h.handle); }, 40, Channel(), Status(0), 1,
       nullptr},
      {"KeyRemove", [](Harness& h) { return VelkKeyRemove(h.handle, &kKey); }, 26,
       Channel() + DataField("k1"), Status(0), 1, nullptr},
      {"IndexRemove", [](Harness& h) { return VelkIndexRemove(h.handle, 9); }, 22,
       Channel() + Be64(9), Status(0), 1, nullptr},
      {"IndexRemoveTooFar", [](Harness& h) { return VelkIndexRemove(h.handle, 1ull << 31); },
       -1, "", "", -42, nullptr},
      {"RecordRemove", [](Harness& h) { return VelkRecordRemove(h.handle, 3, 1); }, 38,
       Channel() + Be32(3) + Be32(1), Status(0), 1, nullptr},
      {"RecordRemoveNumberZero", [](Harness& h) { return VelkRecordRemove(h.handle, 0, 1); },
       -1, "", "", -42, nullptr},
      {"Flush", [](Harness& h) { return VelkFlush(h.handle); }, 9, Channel(), Status(0), 1,
       nullptr},

      // ---- Creation ----
      {"FileCreate",
       [](Harness& h) {
         // The arguments travel in the order they are given: the kind in 16 bits, the other
         // numbers in 32, and the separator as a single byte at the end. Kind 3, option 0x08 and a
         // record length of 64001 are refused further down without a request.
         return VelkFileCreate(h.service, "new/file", 1, 100, 10, 0, "10,[1:1:5]", 0x02, 4, ',');
       },
       6,
       TextField("new/file") + Be16(1) + Be32(100) + Be32(10) + Be32(0) +
           TextField("10,[1:1:5]") + Be32(2) + Be32(4) + ",",
       Status(0), 1, nullptr},
      {"FileCreateNoDefinition",
       [](Harness& h) {
         // A null definition is sent as a text of length 0, the first of the three zero fields
         // before the separator. The server's -14 comes back to the caller unchanged.
         return VelkFileCreate(h.service, "ind", 2, 64, 0, 1000, nullptr, 0, 0, 0x8A);
       },
       6,
       TextField("ind") + Be16(2) + Be32(64) + Be32(0) + Be32(1000) + Be32(0) + Be32(0) +
           Be32(0) + "\x8A",
       Status(-14), -14, nullptr},
      {"FileCreateUnknownKind",
       [](Harness& h) { return VelkFileCreate(h.service, "f", 3, 1, 0, 0, nullptr, 0, 0, 0); },
       -1, "", "", -100, nullptr},
      {"FileCreateRefusedOption",
       [](Harness& h) { return VelkFileCreate(h.service, "f", 1, 1, 1, 0, "", 0x08, 0, 0); },
       -1, "", "", -196, nullptr},
      {"FileCreateRecordTooLong",
       [](Harness& h) { return VelkFileCreate(h.service, "f", 1, 64001, 1, 0, "", 0, 0, 0); },
       -1, "", "", -42, nullptr},

      // ---- Locks and passwords ----
      {"FileLock", [](Harness& h) { return VelkFileLock(h.handle); }, 7, Channel(), Status(0),
       1,
       [](Harness&) {
         // The client keeps its own mark of exclusive use on the file and sets it once the server
         // has agreed.
         EXPECT_NE(velk::store::FirstOpenFile()->flags & velk::store::kFlagExclusiveUse, 0u);
       }},
      {"FileLockRefused", [](Harness& h) { return VelkFileLock(h.handle); }, 7, Channel(),
       Status(-1), -1,
       [](Harness&) {
         // A refused lock must leave the mark clear, or the client would take the file for
         // exclusively held while the server does not.
         EXPECT_EQ(velk::store::FirstOpenFile()->flags & velk::store::kFlagExclusiveUse, 0u);
       }},
      {"FileUnlock", [](Harness& h) { return VelkFileUnlock(h.handle); }, 8, Channel(),
       Status(0), 1, nullptr},
      {"RecordUnlock", [](Harness& h) { return VelkRecordUnlock(h.handle); }, 39, Channel(),
       Status(0), 1, nullptr},
      {"PasswordSet",
       [](Harness& h) { return VelkPasswordSet(h.handle, "secret", 6, 7); }, 32,
       Channel() + DataField("secret") + "\x07", Status(0), 1, nullptr},
      {"PasswordSetTooLong",
       [](Harness& h) { return VelkPasswordSet(h.handle, "x", 181, 0); }, -1, "", "", -47,
       nullptr},
      {"PasswordRemove", [](Harness& h) { return VelkPasswordRemove(h.handle); }, 31, Channel(),
       Status(0), 1, nullptr},

      // ---- Maintenance and information ----
      {"Erase", [](Harness& h) { return VelkErase(h.service, "old/file"); }, 4,
       TextField("old/file"), Status(0), 1, nullptr},
      {"Purge", [](Harness& h) { return VelkPurge(h.handle); }, 35, Channel(), Status(-83), -83,
       nullptr},
      {"GetFileTime", [](Harness& h) { return VelkGetFileTime(h.handle, &h.out.time, 2); }, 45,
       Channel() + Be16(2), Status(0) + Be64(1700000000), 1,
       [](Harness& h) { EXPECT_EQ(h.out.time, 1700000000u); }},
      {"GetFileTimeShortBody",
       [](Harness& h) { return VelkGetFileTime(h.handle, &h.out.time, 0); }, 45,
       Channel() + Be16(0), Status(0) + Be32(1), -181, nullptr},
      {"SetFileTime",
       [](Harness& h) { return VelkSetFileTime(h.handle, 0x123456789ull, 1); }, 41,
       Channel() + Be64(0x123456789ull) + Be16(1), Status(0), 1, nullptr},
      {"GetFileInfo",
       [](Harness& h) { return VelkGetFileInfo(h.handle, 99, &h.out.number); }, 11,
       Channel() + Be16(99), Status(0) + Be32(static_cast<uint32_t>(-5)), 1,
       [](Harness& h) { EXPECT_EQ(h.out.number, -5); }},
      {"GetDictionaryInfo",
       [](Harness& h) {
         return VelkGetDictionaryInfo(h.handle, h.out.buffer, &h.out.size, 2);
       },
       10, Channel() + Be32(64) + Be16(2), DataReply("names"), 1,
       [](Harness& h) {
         // The size went in as the room, 64, and comes back as the number of bytes received.
         EXPECT_EQ(h.out.size, 5u);
         EXPECT_EQ(std::string(h.out.buffer, 5), "names");
       }},
      {"GetDictionaryInfoNoBuffer",
       [](Harness& h) {
         // With no buffer and size 0 the call asks how much room is needed: the server answers -47
         // and 12, and both reach the caller.
         h.out.size = 0;
         // The next two rows leave size at 64 with a null buffer, and 64 is what goes out. If the
         // server then sends data, here 10 bytes, the client has nowhere to put it and turns the
         // success into -47 with size 10. An empty reply needs no room, so it stays a success with
         // size 0.
         return VelkGetDictionaryInfo(h.handle, nullptr, &h.out.size, 3);
       },
       10, Channel() + Be32(0) + Be16(3), Status(-47) + Be32(12), -47,
       [](Harness& h) { EXPECT_EQ(h.out.size, 12u); }},
      {"GetDictionaryInfoNoBufferData",
       [](Harness& h) { return VelkGetDictionaryInfo(h.handle, nullptr, &h.out.size, 0); }, 10,
       Channel() + Be32(64) + Be16(0), DataReply("nine bytes"), -47,
       [](Harness& h) { EXPECT_EQ(h.out.size, 10u); }},
      {"GetDictionaryInfoNoBufferNothing",
       [](Harness& h) { return VelkGetDictionaryInfo(h.handle, nullptr, &h.out.size, 3); }, 10,
       Channel() + Be32(64) + Be16(3), DataReply(""), 1,
       [](Harness& h) { EXPECT_EQ(h.out.size, 0u); }},
      {"DictionaryRead",
       [](Harness& h) { return VelkDictionaryRead(h.handle, 3, h.out.buffer, &h.out.size); }, 1,
       Channel() + Be32(3) + Be32(64), DataReply("dict"), 1,
       [](Harness& h) {
         // The rows after this one cover the failures. A -47 must bring the needed length; without
         // it the reply counts as malformed, giving -181 and leaving size at 64. A null buffer is
         // announced as room 0 whatever size says, unlike in VelkGetDictionaryInfo, and data sent
         // in spite of that gives -181.
         EXPECT_EQ(h.out.size, 4u);
         EXPECT_EQ(std::string(h.out.buffer, 4), "dict");
       }},
      {"DictionaryReadTooSmall",
       [](Harness& h) { return VelkDictionaryRead(h.handle, 3, h.out.buffer, &h.out.size); }, 1,
       Channel() + Be32(3) + Be32(64), Status(-47) + Be32(100), -47,
       [](Harness& h) { EXPECT_EQ(h.out.size, 100u); }},
      {"DictionaryReadNeededLengthMissing",
       [](Harness& h) { return VelkDictionaryRead(h.handle, 3, h.out.buffer, &h.out.size); }, 1,
       Channel() + Be32(3) + Be32(64), Status(-47), -181,
       [](Harness& h) { EXPECT_EQ(h.out.size, 64u); }},
      {"DictionaryReadNoBuffer",
       [](Harness& h) { return VelkDictionaryRead(h.handle, 1, nullptr, &h.out.size); }, 1,
       Channel() + Be32(1) + Be32(0), DataReply("x"), -181, nullptr},
      {"DictionaryWrite",
       [](Harness& h) { return VelkDictionaryWrite(h.handle, 2, "xyz", 3); }, 3,
       Channel() + Be32(2) + DataField("xyz"), Status(0), 1, nullptr},
      {"DictionaryRemove", [](Harness& h) { return VelkDictionaryRemove(h.handle, 7); }, 2,
       Channel() + Be32(7), Status(0), 1, nullptr},
      {"GetKeyLayout",
       [](Harness& h) { return VelkGetKeyLayout(h.handle, h.out.buffer, &h.out.size); }, 13,
       Channel() + Be32(64), DataReply(std::string("10,[1:1:5]\0", 11)), 1,
       [](Harness& h) {
         // Ten characters and the closing zero, which is part of the reply; the string comparison
         // below relies on it.
         EXPECT_EQ(h.out.size, 11u);
         EXPECT_STREQ(h.out.buffer, "10,[1:1:5]");
       }},
      {"GetKeyLayoutTooSmall",
       [](Harness& h) {
         // Overrides the default of 64, so the request announces 4 bytes of room and the 11 stored
         // afterwards must come from the reply.
         h.out.size = 4;
         return VelkGetKeyLayout(h.handle, h.out.buffer, &h.out.size);
       },
       13, Channel() + Be32(4), Status(-47) + Be32(11), -47,
       [](Harness& h) { EXPECT_EQ(h.out.size, 11u); }},
      {"GetRawKeyLayout",
       [](Harness& h) { return VelkGetRawKeyLayout(h.handle, h.out.buffer, &h.out.size); }, 18,
       Channel() + Be32(64), DataReply("\x01\x02\xFF"), 1,
       [](Harness& h) {
         EXPECT_EQ(h.out.size, 64u);  // left as it was, as locally
         // On success size does not tell how many bytes arrived, so the three are compared by
         // count. Only the refusal in the next row changes size, to 385.
         EXPECT_EQ(std::string(h.out.buffer, 3), "\x01\x02\xFF");
       }},
      {"GetRawKeyLayoutTooSmall",
       [](Harness& h) { return VelkGetRawKeyLayout(h.handle, h.out.buffer, &h.out.size); }, 18,
       Channel() + Be32(64), Status(-47) + Be32(385), -47,
       [](Harness& h) { EXPECT_EQ(h.out.size, 385u); }},
      {"ExecuteDirection", [](Harness& h) { return VelkExecuteDirection(h.handle, -3); }, 5,
       Channel() + Be32(static_cast<uint32_t>(-3)), Status(0), 1, nullptr},

      // ---- Options: the server's, the library's own stay untouched ----
      {"GetLibOption",
       [](Harness& h) { return VelkGetLibOption(h.service, 4, &h.out.number); }, 15, Be16(4),
       Status(0) + Be32(7), 1,
       [](Harness& h) {
         EXPECT_EQ(h.out.number, 7);
         // The server said 7 while the local table still holds its default 5: on a remote service
         // the option calls neither read nor change the library's own values. Nor is the number
         // checked here: option 9 in a later row is sent, and the -196 is the server's.
         EXPECT_EQ(velk::store::LibraryOption(4), 5);
       }},
      {"SetLibOption", [](Harness& h) { return VelkSetLibOption(h.service, 4, 9); }, 42,
       Be16(4) + Be32(9), Status(0), 1,
       [](Harness&) { EXPECT_EQ(velk::store::LibraryOption(4), 5); }},
      {"SetLibOptionRefused", [](Harness& h) { return VelkSetLibOption(h.service, 9, 1); }, 42,
       Be16(9) + Be32(1), Status(-196), -196, nullptr},
      {"GetServiceOption",
       [](Harness& h) { return VelkGetServiceOption(h.service, 0, &h.out.number); }, 20,
       Be16(0), Status(0) + Be32(static_cast<uint32_t>(-1)), 1,
       [](Harness& h) { EXPECT_EQ(h.out.number, -1); }},
      {"SetServiceOption", [](Harness& h) { return VelkSetServiceOption(h.service, 0, 1); }, 43,
       Be16(0) + Be32(1), Status(0), 1,
       [](Harness& h) {
         EXPECT_EQ(velk::testing::RecordOf(h.service)->serviceFlags, 0)
             << "the local service flag is not the server's option";
       }},
  };
}

// Carries one row and one mode through the test. GoogleTest builds a new object for every pair, so
// server, service, handle and outputs start fresh each time.
class RemoteCall : public ::testing::TestWithParam<std::tuple<CallCase, int>> {
 protected:
  // Set-up spends the first two requests, one for the service and one for the open, which is why
  // the call under test has sequence number 3. An additional request here would shift that number
  // for the whole table.
  void SetUp() override {
    ASSERT_EQ(VelkLibInit(std::get<1>(GetParam())), 1);
    harness_.service = velk::testing::CreateRemoteService(server_);
    ASSERT_NE(harness_.service, 0);
    // Queued before VelkOpen, which waits for it. The status doubles as the open's result, so 100
    // is both the record length and the sign of success; the channel number follows it.
    server_.Answer(Status(kRecordLength) + Be32(kChannel));
    ASSERT_EQ(VelkOpen(harness_.service, &harness_.handle, "data/file", 0, nullptr, nullptr, 0),
              kRecordLength);
  }
  void TearDown() override {
    // TearDown also runs when an assertion ended SetUp early, and then there may be no service to
    // destroy.
    if (harness_.service != 0) {
      EXPECT_EQ(VelkDestroyService(harness_.service), 1);
    }
  }

  // Members are destroyed after TearDown, so the server is still there while the service is being
  // closed.
  ScriptedServer server_;
  Harness harness_;
};

TEST_P(RemoteCall, SendsItsRequestAndDecodesTheReply) {
  const CallCase& c = std::get<0>(GetParam());
  // Two after a normal set-up. Counting from here lets one comparison serve both kinds of row: no
  // request more, or exactly one.
  const size_t before = server_.RequestCount();
  if (c.operation >= 0) server_.Answer(c.reply);
  EXPECT_EQ(c.call(harness_), c.expected);
  // Taken before the row's own check runs, because some checks make further calls, such as a
  // second VelkClose.
  const std::vector<velk::testing::Frame> requests = server_.Requests();
  if (c.operation < 0) {
    EXPECT_EQ(requests.size(), before) << "refused before any request";
  } else {
    // Has to stop the test on failure: with no new request, the last entry would be the open's and
    // the comparison below would mislead.
    ASSERT_EQ(requests.size(), before + 1);
    // Set-up 1, open 2, this request 3.
    EXPECT_EQ(requests.back().raw,
              RequestFrame(3, static_cast<uint16_t>(c.operation), c.fields));
  }
  if (c.check) c.check(harness_);
  velk::ServiceRecord* record = velk::testing::RecordOf(harness_.service);
  // Holds for every row, whether the call succeeded, was refused by either side or got a malformed
  // reply: the service must be out of the call and tied to no file, or its next call would start
  // from stale state.
  EXPECT_FALSE(record->inCall);
  EXPECT_EQ(record->currentFile, nullptr);
  // After the rows that close the handle there is no file left to look at.
  if (velk::store::FirstOpenFile() != nullptr) {
    // The queue counts the owner as well as those waiting, so 0 means that nobody holds the file
    // any longer.
    EXPECT_EQ(velk::store::FirstOpenFile()->ownership.QueueLength(), 0u) << "ownership handed on";
  }
}

// Gives names such as "Read_Multithreaded". GoogleTest wants them unique and made of letters,
// digits and underscores, so row names have to keep to that.
std::string CaseName(const ::testing::TestParamInfo<std::tuple<CallCase, int>>& info) {
  return std::string(std::get<0>(info.param).name) +
         (std::get<1>(info.param) != 0 ? "_Multithreaded" : "_SingleThreaded");
}

// Combine pairs every row with both modes, so a new row adds two tests.
INSTANTIATE_TEST_SUITE_P(Table, RemoteCall,
                         ::testing::Combine(::testing::ValuesIn(Cases()), ::testing::Values(0, 1)),
                         CaseName);

}  // namespace
