// Reads through the engine entry points of the record access calls, on files
// of both layouts: read modes and their position effects, key kinds, record
// numbers and ordinals, storage order, long records, moving along a key.
#include "keyed/record_access.h"
#include "keyed/record_update.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "keyed/read_fixtures.h"
#include "keyed/record_image.h"
#include "store/update_protocol.h"

namespace velk::keyed {
namespace {

using namespace testing;

// Record i's data: key 0 is bytes 0..3, key 1 bytes 4..7.
const std::vector<std::string> kData = {"B200Z010 rec0", "A100Y020 rec1", "D400X030 rec2", "C300W040 rec3",
                                        "E500V050 rec4", "F600U060 rec5", "H800T070 rec6", "G700S080 rec7"};
// Record indexes in the order of key 0 and of key 1.
const std::vector<int> kOrder0 = {1, 0, 3, 2, 4, 5, 7, 6};
const std::vector<int> kOrder1 = {7, 6, 5, 4, 3, 2, 1, 0};

constexpr int kPlain = 0, kNoLock = 1, kReadLock = 2, kFind = 4;

std::string Str(const RecordData& d) {
  return std::string(reinterpret_cast<const char*>(d.data), size_t(d.length));
}
std::string Str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
Bytes Key(const std::string& s) { return Text(s); }

class RecordAccessTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    FileImage image(StandardSpec(GetParam()));
    layout = PutStandardRecords(image, kData, GetParam());
    image.Write(dir.File("records"));
    open = std::make_unique<OpenFile>(dir.File("records"));
    // Records are handed on with their stored length.
    open->handle().separator = -1;
  }
  store::FileControl& file() { return open->file(); }
  // A second handle of the file, handing records on with their stored length.
  store::Channel& Other() {
    store::Channel& c = open->AddHandle(1);
    c.separator = -1;
    return c;
  }
  store::Channel& handle(int i = 0) { return open->handle(i); }

  // The record's data as a read hands it on.
  static std::string Rec(int i) { return kData[size_t(i)]; }
  std::string Next(int mode = kPlain) { return Str(Got(ReadNextRecord(file(), handle(), mode))); }
  std::string ByKey(const std::string& key, int keyNumber, int mode = kPlain) {
    return Str(Got(ReadRecordByKey(file(), handle(), Key(key), keyNumber, mode)));
  }
  int64_t NumberOf(int i) { return RecordNumberOf(file(), layout.addresses[size_t(i)]); }

  TempDir dir;
  std::unique_ptr<OpenFile> open;
  StandardFile layout;
};

TEST_P(RecordAccessTest, SequentialReadsFollowTheCurrentKey) {
  for (int i : kOrder0) EXPECT_EQ(Next(), Rec(i));
  EXPECT_EQ(ErrorOf([&] { Next(); }), 2);
  EXPECT_EQ(ErrorOf([&] { Next(); }), 2);
  // A keyed read moves the handle; the key it names becomes the current key.
  EXPECT_EQ(ByKey("C300", 0), Rec(3));
  EXPECT_EQ(Next(), Rec(2));
  EXPECT_EQ(ByKey("W040", 1), Rec(3));
  EXPECT_EQ(handle().currentKey, 1);
  EXPECT_EQ(Next(), Rec(2));  // X030
  EXPECT_EQ(ByKey("Y020", -1), Rec(1));
  EXPECT_EQ(Next(), Rec(0));
  EXPECT_EQ(ErrorOf([&] { Next(); }), 2);
}

TEST_P(RecordAccessTest, KeyedMissThenSequentialRead) {
  // A plain read of a missing key moves to its place: the next read returns
  // the record with the next greater key.
  EXPECT_EQ(ByKey("B200", 0), Rec(0));
  EXPECT_EQ(ErrorOf([&] { ByKey("C350", 0); }), 11);
  EXPECT_EQ(Next(), Rec(2));
  // A find leaves the position where it was.
  EXPECT_EQ(ByKey("B200", 0), Rec(0));
  EXPECT_EQ(ErrorOf([&] { ByKey("C350", 0, kFind); }), 11);
  EXPECT_EQ(Next(), Rec(3));
  // The same on an alternate key, whose position carries a suffix.
  EXPECT_EQ(ErrorOf([&] { ByKey("W045", 1); }), 11);
  EXPECT_EQ(Next(), Rec(2));
  EXPECT_EQ(ErrorOf([&] { ByKey("A000", 0); }), 11);
  EXPECT_EQ(Next(), Rec(1));
  EXPECT_EQ(ErrorOf([&] { ByKey("Z999", 0); }), 11);
  EXPECT_EQ(ErrorOf([&] { Next(); }), 2);
}

TEST_P(RecordAccessTest, ReadAndLockHoldsTheRecordUntilTheNextRead) {
  store::Channel& other = Other();
  EXPECT_EQ(ByKey("C300", 0, kReadLock), Rec(3));
  EXPECT_NE(handle().lockLength, 0);
  // Another handle of the process is refused with 0 unless it reads
  // without locks.
  EXPECT_EQ(ErrorOf([&] { Got(ReadRecordByKey(file(), other, Key("C300"), 0, kPlain)); }), 0);
  EXPECT_EQ(Str(Got(ReadRecordByKey(file(), other, Key("C300"), 0, kNoLock))), Rec(3));
  EXPECT_EQ(Str(Got(ReadRecordByKey(file(), other, Key("D400"), 0, kPlain))), Rec(2));
  // While the lock is held a sequential read returns the same record; that
  // plain read releases the lock.
  EXPECT_EQ(Next(), Rec(3));
  EXPECT_EQ(handle().lockLength, 0);
  EXPECT_EQ(Next(), Rec(2));
  EXPECT_EQ(Str(Got(ReadRecordByKey(file(), other, Key("C300"), 0, kPlain))), Rec(3));
  // A second read and lock moves the lock.
  EXPECT_EQ(ByKey("C300", 0, kReadLock), Rec(3));
  EXPECT_EQ(ByKey("E500", 0, kReadLock), Rec(4));
  EXPECT_EQ(Str(Got(ReadRecordByKey(file(), other, Key("C300"), 0, kPlain))), Rec(3));
  EXPECT_EQ(ErrorOf([&] { Got(ReadRecordByKey(file(), other, Key("E500"), 0, kPlain)); }), 0);
  // A plain read never leaves a lock.
  EXPECT_EQ(Str(Got(ReadRecordByKey(file(), other, Key("A100"), 0, kPlain))), Rec(1));
  EXPECT_EQ(other.lockLength, 0);
}

TEST_P(RecordAccessTest, KeyKinds) {
  EXPECT_EQ(ErrorOf([&] { Got(KeyOfHandle(file(), handle(), 0, 1)); }), 11);  // nothing read yet
  EXPECT_EQ(ByKey("C300", 0), Rec(3));
  const char* expected0[] = {"A100", "C300", "D400", "B200", "E500", "H800"};
  for (int which = 0; which <= 5; ++which) {
    SCOPED_TRACE(which);
    EXPECT_EQ(Str(Got(KeyOfHandle(file(), handle(), 0, which))), expected0[which]);
  }
  // The alternate key's position was built from the record; its keys come
  // back without their suffix.
  const char* expected1[] = {"S080", "W040", "X030", "V050", "Y020", "Z010"};
  for (int which = 0; which <= 5; ++which) {
    SCOPED_TRACE(which);
    EXPECT_EQ(Str(Got(KeyOfHandle(file(), handle(), 1, which))), expected1[which]);
  }
  // -1 is the current key; no kind moves the handle.
  EXPECT_EQ(Str(Got(KeyOfHandle(file(), handle(), -1, 2))), "D400");
  EXPECT_EQ(Next(), Rec(2));
  // With a lock held, "two ahead" is one ahead.
  EXPECT_EQ(ByKey("C300", 0, kReadLock), Rec(3));
  EXPECT_EQ(Str(Got(KeyOfHandle(file(), handle(), 0, 4))), "D400");
  EXPECT_EQ(ErrorOf([&] { Got(KeyOfHandle(file(), handle(), 0, 6)); }), 99);
  EXPECT_EQ(ErrorOf([&] { Got(KeyOfHandle(file(), handle(), 7, 0)); }), 80);
  // At the ends.
  EXPECT_EQ(ByKey("A100", 0), Rec(1));
  EXPECT_EQ(ErrorOf([&] { Got(KeyOfHandle(file(), handle(), 0, 3)); }), 2);
  EXPECT_EQ(ByKey("G700", 0), Rec(7));
  EXPECT_EQ(ErrorOf([&] { Got(KeyOfHandle(file(), handle(), 0, 4)); }), 2);
}

TEST_P(RecordAccessTest, RecordNumbersAndKeysAgreeBothWays) {
  for (int i = 0; i < int(kData.size()); ++i) {
    SCOPED_TRACE(i);
    const int64_t n = NumberOf(i);
    EXPECT_EQ(Str(Got(ReadRecordByIndex(file(), handle(), uint32_t(n), kPlain))), Rec(i));
    EXPECT_EQ(Got(RecordNumberOfKey(file(), handle(), Key(kData[size_t(i)].substr(0, 4)), 0)), n);
    EXPECT_EQ(Got(RecordNumberOfKey(file(), handle(), Key(kData[size_t(i)].substr(4, 4)), 1)), n);
  }
  EXPECT_EQ(ErrorOf([&] { Got(RecordNumberOfKey(file(), handle(), Key("C350"), 0)); }), 11);
  // An index read moves the handle in its current key.
  EXPECT_EQ(Str(Got(ReadRecordByIndex(file(), handle(), uint32_t(NumberOf(3)), kPlain))), Rec(3));
  EXPECT_EQ(Got(NextRecordNumber(file(), handle(), 0)), NumberOf(2));
  EXPECT_EQ(Got(NextRecordNumber(file(), handle(), 1)), NumberOf(2));  // X030 follows W040
  EXPECT_EQ(Next(), Rec(2));
  // Ordinals: a read of the n-th record, then the ordinal of the next is n.
  for (int n = 1; n <= int(kData.size()); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Str(Got(ReadRecordByOrdinal(file(), handle(), n, 0, kPlain))), Rec(kOrder0[size_t(n - 1)]));
    if (n < int(kData.size())) {
      EXPECT_EQ(Got(OrdinalOfNextRecord(file(), handle(), 0)), n);
    } else {
      EXPECT_EQ(ErrorOf([&] { Got(OrdinalOfNextRecord(file(), handle(), 0)); }), 2);
    }
  }
  EXPECT_EQ(Str(Got(ReadRecordByOrdinal(file(), handle(), 2, 1, kPlain))), Rec(kOrder1[1]));
  EXPECT_EQ(ErrorOf([&] { Got(ReadRecordByOrdinal(file(), handle(), 9, 0, kPlain)); }), 2);
  EXPECT_EQ(ErrorOf([&] { Got(ReadRecordByOrdinal(file(), handle(), 1, 2, kPlain)); }), 80);
  // Index numbers that name no live record.
  EXPECT_EQ(ErrorOf([&] { Got(ReadRecordByIndex(file(), handle(), 0x7FFFFFFF, kPlain)); }), 11);
}

TEST_P(RecordAccessTest, MovingAlongTheCurrentKey) {
  EXPECT_EQ(ByKey("C300", 0), Rec(3));
  // count 1 keeps the current key's position and rebuilds the others.
  MoveAlongCurrentKey(file(), handle(), 1);
  EXPECT_EQ(Next(), Rec(2));
  EXPECT_EQ(ByKey("C300", 0), Rec(3));
  MoveAlongCurrentKey(file(), handle(), 3);  // onto E500
  EXPECT_EQ(Next(), Rec(5));
  EXPECT_EQ(ByKey("C300", 0), Rec(3));
  MoveAlongCurrentKey(file(), handle(), 0);  // back onto B200
  EXPECT_EQ(Next(), Rec(3));
  // Off the end: every position at the end mark.
  MoveAlongCurrentKey(file(), handle(), 20);
  EXPECT_EQ(ErrorOf([&] { Next(); }), 2);
  // Off the start by more than one entry: the at-end flag refuses
  // sequential reads until a read in a locating mode.
  EXPECT_EQ(ByKey("C300", 0), Rec(3));
  MoveAlongCurrentKey(file(), handle(), -10);
  EXPECT_NE(handle().channelFlags & store::kChannelPastEnd, 0u);
  EXPECT_EQ(ErrorOf([&] { Next(); }), 2);
  EXPECT_EQ(ErrorOf([&] { Got(KeyOfHandle(file(), handle(), 0, 2)); }), 2);
  EXPECT_EQ(ByKey("A100", 0), Rec(1));
  EXPECT_EQ(handle().channelFlags & store::kChannelPastEnd, 0u);
  EXPECT_EQ(Next(), Rec(0));
}

// Every kind of miss comes back from the engine as a value: nothing is
// raised (a raise here fails the test as an exception), and the number is
// the one the call returns.
TEST_P(RecordAccessTest, MissesComeBackAsValuesNotRaises) {
  auto missOf = [](const auto& found) { return found.missed() ? found.miss().number() : -1; };
  EXPECT_EQ(missOf(ReadRecordByKey(file(), handle(), Key("C350"), 0, kPlain)), 11);
  EXPECT_EQ(missOf(ReadRecordByKey(file(), handle(), Key("W045"), 1, kFind)), 11);
  EXPECT_EQ(missOf(ReadRecordByIndex(file(), handle(), 0x7FFFFFFF, kPlain)), 11);
  EXPECT_EQ(missOf(ReadRecordByOrdinal(file(), handle(), 9, 0, kReadLock)), 2);
  EXPECT_EQ(missOf(SeekKey(file(), handle(), Key("C350"), 0)), 11);
  EXPECT_EQ(missOf(RecordNumberOfKey(file(), handle(), Key("C350"), 0)), 11);
  EXPECT_EQ(missOf(KeyOfHandle(file(), handle(), 0, 0)), -1);
  EXPECT_EQ(Str(Got(ReadRecordByKey(file(), handle(), Key("A100"), 0, kPlain))), Rec(1));
  EXPECT_EQ(missOf(KeyOfHandle(file(), handle(), 0, 3)), 2);  // before the first
  EXPECT_EQ(Next(), Rec(0));
  EXPECT_EQ(Str(Got(ReadRecordByKey(file(), handle(), Key("H800"), 0, kPlain))), Rec(6));
  EXPECT_EQ(missOf(ReadNextRecord(file(), handle(), kPlain)), 2);
  EXPECT_EQ(missOf(NextRecordNumber(file(), handle(), 0)), 2);
  EXPECT_EQ(missOf(OrdinalOfNextRecord(file(), handle(), 0)), 2);
  EXPECT_EQ(missOf(KeyOfHandle(file(), handle(), 0, 4)), 2);
  MoveAlongCurrentKey(file(), handle(), -10);  // off the start
  EXPECT_EQ(missOf(ReadNextRecord(file(), handle(), kPlain)), 2);
  EXPECT_EQ(missOf(KeyOfHandle(file(), handle(), 0, 1)), 2);
}

TEST_P(RecordAccessTest, SeekKeyPositionsWithoutLocking) {
  store::Channel& other = Other();
  EXPECT_EQ(Str(Got(ReadRecordByKey(file(), other, Key("D400"), 0, kReadLock))), Rec(2));
  Got(SeekKey(file(), handle(), Key("D400"), 0));  // reads without testing locks
  EXPECT_EQ(handle().lockLength, 0);
  EXPECT_EQ(Next(), Rec(4));
  EXPECT_EQ(ErrorOf([&] { Got(SeekKey(file(), handle(), Key("D450"), 0)); }), 11);
  EXPECT_EQ(Next(), Rec(4));
}

TEST_P(RecordAccessTest, CallerBytessAndKeyNumbersAreChecked) {
  EXPECT_EQ(ErrorOf([&] { ByKey("C3000", 0); }), 46);  // key 0 holds 4 bytes
  EXPECT_EQ(ErrorOf([&] { ByKey("W0400", 1); }), 46);  // key 1: 8 less the suffix
  EXPECT_EQ(ErrorOf([&] { ByKey(std::string(300, 'x'), 1); }), 46);
  EXPECT_EQ(ErrorOf([&] { ByKey("C300", 2); }), 80);
  EXPECT_EQ(ErrorOf([&] { ByKey("C300", 16); }), 80);
  EXPECT_EQ(ErrorOf([&] { ByKey("C300", -3); }), 80);
  // A shorter key 0 is a different key: its missing bytes are zeros.
  EXPECT_EQ(ErrorOf([&] { ByKey("C30", 0); }), 11);
}

// A keyed read of the key of the handle's current record needs no search,
// provided the record still builds that key. The key tree's root is damaged
// to tell the two apart: a search now fails with 106.
TEST_P(RecordAccessTest, CurrentRecordShortcut) {
  EXPECT_EQ(ByKey("C300", 0), Rec(3));
  const int fd = file().descriptor;
  Bytes junk(1024, 0);
  junk[0] = 0xFB;
  PutBe32(junk.data() + 1, layout.root0);
  ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), layout.root0), 1024);
  open->ForgetCache();
  EXPECT_EQ(ByKey("C300", 0), Rec(3));
  EXPECT_EQ(ErrorOf([&] { ByKey("D400", 0); }), 106);
  // The record's data no longer builds the key: the shortcut is refused.
  EXPECT_EQ(ByKey("C300", 0), Rec(3));
  uint64_t data = layout.addresses[3] + 3;
  if (GetParam()) {
    const uint32_t block = layout.addresses[3] & ~0xFFu, slot = layout.addresses[3] & 0xFF;
    uint8_t offset[2];
    ASSERT_EQ(::pread(fd, offset, 2, block + 6 + 2 * slot), 2);
    data = block + 6 + (offset[0] << 8 | offset[1]) + 3;
  }
  ASSERT_EQ(::pwrite(fd, "C301", 4, off_t(data)), 4);
  open->ForgetCache();
  EXPECT_EQ(ErrorOf([&] { ByKey("C300", 0); }), 106);
}

// Runs `body` in a child process; its result (0..255) is the exit status.
int InChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    int result = 255;
    try {
      result = body();
    } catch (...) {
      result = 254;
    }
    _exit(result);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Another process's record lock: a read and lock is refused at once with 0;
// a plain read tests it in a map-based file (where reading locks the record
// for the read), a read without locks never.
TEST_P(RecordAccessTest, AnotherProcessesRecordLock) {
  EXPECT_EQ(ByKey("C300", 0, kReadLock), Rec(3));
  store::EndCall(file());  // gives the header lock back, as the end of a call does
  const std::string path = dir.File("records");
  const bool mapBased = GetParam();
  const int child = InChild([&] {
    OpenFile other(path);
    other.handle().separator = -1;
    auto read = [&](int mode) {
      return ErrorOf([&] { Got(ReadRecordByKey(other.file(), other.handle(), Text("C300"), 0, mode)); });
    };
    if (read(kReadLock) != 0) return 1;
    if (read(kPlain) != (mapBased ? 0 : -1)) return 2;
    if (read(kNoLock) != -1) return 3;
    if (ErrorOf([&] { return ReadRecordByKey(other.file(), other.handle(), Text("D400"), 0, kReadLock); }) != -1) {
      return 4;
    }
    store::EndCall(other.file());
    return 0;
  });
  EXPECT_EQ(child, 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, RecordAccessTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "MapBased" : "FixedRecord"; });

// ---- storage order --------------------------------------------------------

// Reads records in storage order as a caller does: the number of the next
// stored record, then an index read of it, until the end.
std::vector<std::string> StorageOrder(OpenFile& open, int handle = 0) {
  std::vector<std::string> out;
  for (int guard = 0; guard < 100; ++guard) {
    int64_t n = 0;
    const int error = ErrorOf([&] { n = Got(NextRecordNumber(open.file(), open.handle(handle), kStorageOrder)); });
    if (error != -1) {
      EXPECT_EQ(error, 2);
      break;
    }
    out.push_back(Str(Got(ReadRecordByIndex(open.file(), open.handle(handle), uint32_t(n), kPlain))));
  }
  return out;
}

TEST(StorageOrder, FixedRecordFileSkipsBlocksAndFreedSlots) {
  TempDir dir;
  FileImage image(StandardSpec(false));
  image.PutSlot(0, Image({}, Text("A100Y020 first"), 0));
  image.PutDeletedSlot(1);
  image.PutSlot(2, Image({}, Text("B200Z010 second"), 0));
  // Key blocks after the slots, and one more record beyond them.
  image.PutKeyBlock(2048, 4, {Leaf(Value(4, Text("A100")), image.SlotAddress(0)),
                              Leaf(Value(4, Text("B200")), image.SlotAddress(2)), Entry{0, EndValue(4)}});
  image.PutKeyBlock(3072, 8, {Entry{0, EndValue(8)}});
  image.SetRoot(0, 2048);
  image.SetRoot(1, 3072);
  const uint32_t beyond = (4096 - image.FirstSlot()) / uint32_t(image.storedSize()) + 1;
  image.PutSlot(beyond, Image({}, Text("C300X030 third"), 0));
  image.Write(dir.File("fixed"));
  OpenFile open(dir.File("fixed"));
  open.handle().separator = -1;
  EXPECT_EQ(StorageOrder(open), (std::vector<std::string>{"A100Y020 first", "B200Z010 second", "C300X030 third"}));
  // A scan goes on from any record the handle has read.
  Got(ReadRecordByKey(open.file(), open.handle(), Text("B200"), 0, kPlain));
  EXPECT_EQ(Got(NextRecordNumber(open.file(), open.handle(), kStorageOrder)), int64_t(beyond));
}

// A handle set up in a channel slot that an earlier handle's scan used
// starts without that scan: stepping on from the record it stands on must
// see the records written since, not stop at the end the old scan saw.
TEST(StorageOrder, AHandleInAReusedChannelSlotStartsItsOwnScan) {
  TempDir dir;
  FileImage image(StandardSpec(false));
  const std::vector<std::string> data = {"A100Y020 first", "B200Z010 second"};
  PutStandardRecords(image, data, false);
  image.Write(dir.File("fixed"));
  OpenFile open(dir.File("fixed"));
  open.handle().separator = -1;
  EXPECT_EQ(StorageOrder(open, 0).size(), 2u);

  // An earlier handle in slot 1 scans to the last record and stops there.
  open.AddHandle(1).separator = -1;
  int64_t last = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    last = Got(NextRecordNumber(open.file(), open.handle(1), kStorageOrder));
    Got(ReadRecordByIndex(open.file(), open.handle(1), uint32_t(last), kPlain));
  }

  WriteRecordData(open.file(), open.handle(), Text("C300X030 third"), true);
  store::Channel& fresh = open.AddHandle(1);
  fresh.separator = -1;
  Got(ReadRecordByIndex(open.file(), fresh, uint32_t(last), kPlain));
  const int64_t next = Got(NextRecordNumber(open.file(), fresh, kStorageOrder));
  EXPECT_EQ(Str(Got(ReadRecordByIndex(open.file(), fresh, uint32_t(next), kPlain))), "C300X030 third");
}

// ---- long records ---------------------------------------------------------

// Block 1536: AAAA, BBBB (continued in 2560|3, then 2560|1). Block 2560: the
// last piece, CCCC, the middle piece.
void PutLongFile(FileImage& image) {
  Bytes middle = Image({}, Text("ABCDEFGHIJ"), 0), last = Image({}, Text("klmno"), 0);
  middle[0] = last[0] = 0x80;
  image.PutRecordBlock(1536, {Image({}, Text("AAAA456789"), 0), image.Stored(Image({}, Text("BBBB456789"), 0), 2560 | 3)});
  image.PutRecordBlock(2560, {last, Image({}, Text("CCCC4567"), 0), image.Stored(middle, 2560 | 1)});
  image.PutKeyBlock(3584, 4, {Leaf(Value(4, Text("AAAA")), 1536 | 1), Leaf(Value(4, Text("BBBB")), 1536 | 2),
                              Leaf(Value(4, Text("CCCC")), 2560 | 2), Entry{0, EndValue(4)}});
  image.SetRoot(0, 3584);
}

TEST(LongRecords, ReadsAssembleThePiecesAndStorageOrderSkipsThem) {
  TempDir dir;
  FileImage image(LongSpec());
  PutLongFile(image);
  image.Write(dir.File("long"));
  OpenFile open(dir.File("long"));
  const std::string joined = "BBBB456789ABCDEFGHIJklmno";
  EXPECT_EQ(Str(Got(ReadNextRecord(open.file(), open.handle(), kPlain))), "AAAA456789");
  EXPECT_EQ(Str(Got(ReadNextRecord(open.file(), open.handle(), kPlain))), joined);
  EXPECT_EQ(Str(Got(ReadNextRecord(open.file(), open.handle(), kPlain))), "CCCC4567");
  EXPECT_EQ(Str(Got(ReadRecordByKey(open.file(), open.handle(), Text("BBBB"), 0, kReadLock))), joined);
  EXPECT_EQ(open.handle().lockAddress, 1536u | 2);
  EXPECT_EQ(Str(Got(ReadNextRecord(open.file(), open.handle(), kPlain))), joined);  // the lock was held
  EXPECT_EQ(open.handle().lockLength, 0);
  // Storage order goes on after the handle's current record: a fresh handle
  // starts at the beginning.
  EXPECT_EQ(StorageOrder(open), (std::vector<std::string>{"CCCC4567"}));
  open.AddHandle(1);
  EXPECT_EQ(StorageOrder(open, 1), (std::vector<std::string>{"AAAA456789", joined, "CCCC4567"}));
  // The pieces are no records of their own.
  EXPECT_EQ(ErrorOf([&] { Got(ReadRecordByIndex(open.file(), open.handle(), (2560 | 1) - 512, kPlain)); }), 11);
}

// ---- other files ----------------------------------------------------------

TEST(RecordAccess, PaddedKeysAreSearchedAtTheirFullLength) {
  TempDir dir;
  FileSpec spec = StandardSpec(false);
  spec.padKeys = true;
  FileImage image(spec);
  image.PutSlot(0, Image({}, Text(std::string("AB\0\0W040 rec", 12)), 0));
  image.PutKeyBlock(2048, 4, {Leaf(Value(4, Text("AB"), 4), image.SlotAddress(0)), Entry{0, EndValue(4)}});
  image.PutKeyBlock(3072, 8, {Leaf(AltValue(8, Text("W040"), image.SlotAddress(0)), image.SlotAddress(0)),
                              Entry{0, EndValue(8)}});
  image.SetRoot(0, 2048);
  image.SetRoot(1, 3072);
  image.Write(dir.File("padded"));
  OpenFile open(dir.File("padded"));
  EXPECT_EQ(Got(ReadRecordByKey(open.file(), open.handle(), Text("AB"), 0, kPlain)).length, 20);
  EXPECT_EQ(Got(RecordNumberOfKey(open.file(), open.handle(), Text("AB"), 0)), 0);
  // Returned keys lose their trailing zero bytes.
  EXPECT_EQ(Str(Got(KeyOfHandle(open.file(), open.handle(), 0, 1))), "AB");
  EXPECT_EQ(ErrorOf([&] { Got(ReadRecordByKey(open.file(), open.handle(), Text("ABCDE"), 0, kPlain)); }), 46);
}

TEST(RecordAccess, KeysOnlyFileRefusesRecordCalls) {
  TempDir dir;
  FileSpec spec = StandardSpec(false);
  spec.recordLength = 0;
  spec.keyLength = 4;
  spec.keyItems = Items({{.key = 0, .field = 255, .length = 4}});
  FileImage image(spec);
  image.PutKeyBlock(2048, 4, {Leaf(Value(4, Text("KEY1")), 0), Entry{0, EndValue(4)}});
  image.SetRoot(0, 2048);
  image.Write(dir.File("keys"));
  OpenFile open(dir.File("keys"));
  EXPECT_EQ(ErrorOf([&] { Got(ReadRecordByOrdinal(open.file(), open.handle(), 1, 0, kPlain)); }), 13);
  EXPECT_EQ(ErrorOf([&] { Got(NextRecordNumber(open.file(), open.handle(), 0)); }), 13);
  EXPECT_EQ(ErrorOf([&] { CheckPositionSeek(open.file()); }), 13);
  // Its keys are read as usual.
  EXPECT_EQ(Got(ReadRecordByKey(open.file(), open.handle(), Text("KEY1"), 0, kPlain)).length, 0);
  EXPECT_EQ(Str(Got(KeyOfHandle(open.file(), open.handle(), 0, 5))), "KEY1");
  EXPECT_EQ(ErrorOf([&] { Got(ReadNextRecord(open.file(), open.handle(), kPlain)); }), 2);
}

TEST(RecordAccess, EmptyFileHasNoFirstOrLastKey) {
  TempDir dir;
  FileImage image(StandardSpec(true));
  image.Write(dir.File("empty"));
  OpenFile open(dir.File("empty"));
  EXPECT_EQ(ErrorOf([&] { Got(KeyOfHandle(open.file(), open.handle(), 0, 0)); }), 2);
  EXPECT_EQ(ErrorOf([&] { Got(KeyOfHandle(open.file(), open.handle(), 0, 5)); }), 2);
  EXPECT_EQ(ErrorOf([&] { Got(ReadNextRecord(open.file(), open.handle(), kPlain)); }), 2);
  EXPECT_EQ(ErrorOf([&] { Got(NextRecordNumber(open.file(), open.handle(), kStorageOrder)); }), 2);
}

// A record reached through a key whose image is damaged fails with the load's
// number, and the handle stays where it was.
TEST(RecordAccess, DamagedRecordBehindAKey) {
  TempDir dir;
  FileImage image(StandardSpec(false));
  StandardFile layout = PutStandardRecords(image, kData, false);
  image.PutHalf(layout.addresses[3] + 1, 21);  // C300's data length beyond RL
  image.Write(dir.File("damaged"));
  OpenFile open(dir.File("damaged"));
  open.handle().separator = -1;
  EXPECT_EQ(Str(Got(ReadRecordByKey(open.file(), open.handle(), Text("B200"), 0, kPlain))), kData[0]);
  EXPECT_EQ(ErrorOf([&] { Got(ReadRecordByKey(open.file(), open.handle(), Text("C300"), 0, kPlain)); }), 108);
  EXPECT_EQ(ErrorOf([&] { Got(ReadNextRecord(open.file(), open.handle(), kPlain)); }), 108);
  EXPECT_EQ(open.handle().lockLength, 0);
}

}  // namespace
}  // namespace velk::keyed
