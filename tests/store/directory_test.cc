// The directory chain: the records of a fresh file's first key name, byte by
// byte; replacing in place and moving; appending at both ends; positions past
// the end; the directory load of key names; damaged chains that must end in
// an error number, not a hang.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "create_test_support.h"
#include "store/block_cache.h"
#include "store/directory.h"
#include "store/directory_state.h"
#include "store/file_header.h"
#include "store/update_protocol.h"

namespace velk::store::testing {
namespace {

namespace kh = keyed_header;

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A key name entry written out by hand: 0x06, the tag, the name's length, the name.
std::vector<uint8_t> KeyEntry(const std::string& tag, const std::string& name) {
  std::vector<uint8_t> e{6};
  e.insert(e.end(), tag.begin(), tag.end());
  e.push_back(uint8_t(name.size()));
  e.insert(e.end(), name.begin(), name.end());
  return e;
}

const std::vector<uint8_t> kHeadEntry = {8, '<', 'h', 'e', 'a', 'd', 'e', 'r', '>'};

struct Record {
  uint32_t next = 0, previous = 0;
  std::vector<uint8_t> entry;
};

// A directory block of the slotted layout: slot k + 1 holds records[k],
// packed from the end of the block in slot order.
std::vector<uint8_t> DirectoryBlock(size_t size, uint32_t address, const std::vector<Record>& records) {
  std::vector<uint8_t> b = BlockBytes(size, 0xFB, address);
  b[5] = uint8_t(records.size());
  size_t top = size;
  for (size_t k = 0; k < records.size(); ++k) {
    const size_t length = 10 + records[k].entry.size();
    top -= length;
    Be32(b, top, records[k].next);
    Be32(b, top + 4, records[k].previous);
    Be16(b, top + 8, uint32_t(length));
    std::memcpy(&b[top + 10], records[k].entry.data(), records[k].entry.size());
    Be16(b, 6 + 2 * (k + 1), uint32_t(top - 6));
  }
  Be16(b, 6, uint32_t(top - 6 - 2 - 2 * records.size()));
  return b;
}

// A 1 KB fixed-record file whose directory is `records` in the block at 512
// (and a free block at 1536), with DirectoryHead `head`.
void MakeDirectoryFile(const std::string& path, const std::vector<Record>& records, uint32_t head) {
  KeyedSpec spec;
  spec.endOfFile = 512 + 2 * 1024;
  std::vector<uint8_t> header = KeyedHeaderBytes(spec);
  Be32(header, 243, head);
  WriteBytes(path, header);
  WriteBytes(path, DirectoryBlock(1024, 512, records), 512);
  WriteBytes(path, BlockBytes(1024, 0x00, 1536), 1536);
}

std::vector<std::pair<int, std::string>> Names(const FileControl& file) {
  std::vector<std::pair<int, std::string>> out;
  for (const KeyNameNode& n : file.directory->keyNames) out.emplace_back(n.key, n.name);
  return out;
}

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSettings(); }
  std::string Path(const std::string& name = "file") { return dir_.File(name); }
  TempDir dir_;
};

// A fresh 1 KB fixed-record file; its one free block at 512 becomes the
// directory block.
CreateParameters Fixed1k() { return KeyedParameters({2}, 0, 100); }

TEST_F(DirectoryTest, FirstKeyNameMakesTheHeadAndLinksBothRecords) {
  const std::string path = Path();
  {
    Created file(Fixed1k(), path);
    DefineKeyName(*file, 1, "Name");
    EXPECT_EQ(Names(*file), (std::vector<std::pair<int, std::string>>{{1, "Name"}}));
    EXPECT_EQ(HeaderU32(*file, kh::kDirectoryHead), 0x201u);
  }
  // The block: head record (19 bytes) at offset 999, key record (22 bytes)
  // at 977, both counted from byte 6; 1016 - 2 x 2 - 41 = 971 bytes free.
  std::vector<uint8_t> expected(1024, 0);
  expected[0] = 0xFB;
  Be32(expected, 1, 512);
  expected[5] = 2;
  Be16(expected, 6, 971);
  Be16(expected, 8, 999);
  Be16(expected, 10, 977);
  Be32(expected, 1005, 0x202);
  Be32(expected, 1009, 0);
  Be16(expected, 1013, 19);
  std::memcpy(&expected[1015], kHeadEntry.data(), kHeadEntry.size());
  Be32(expected, 983, 0);
  Be32(expected, 987, 0x201);
  Be16(expected, 991, 22);
  const std::vector<uint8_t> key = KeyEntry("KEY001", "Name");
  std::memcpy(&expected[993], key.data(), key.size());
  EXPECT_EQ(ReadBytes(path, 512, 1024), expected);
  EXPECT_EQ(ReadBe32(ReadBytes(path, 243, 4).data()), 0x201u);
}

TEST_F(DirectoryTest, ReplacingKeepsTheAddressWhenTheLengthIsUnchanged) {
  const std::string path = Path();
  Created file(Fixed1k(), path);
  DefineKeyName(*file, 1, "Name");
  DefineKeyName(*file, 2, "Other");
  BeginUpdate(*file);
  const std::vector<uint8_t> before = ReadBlock(*file, 512, kWantAnyType).data;
  DefineKeyName(*file, 1, "Nope");
  const std::vector<uint8_t> after = ReadBlock(*file, 512, kWantAnyType).data;
  std::vector<uint8_t> expected = before;
  std::memcpy(&expected[983 + 10 + 8], "Nope", 4);
  EXPECT_EQ(after, expected);
  EXPECT_EQ(Names(*file), (std::vector<std::pair<int, std::string>>{{1, "Nope"}, {2, "Other"}}));
  // The chain has one entry per key: the last name stays.
  const std::vector<DirectoryEntry> d = ReadDirectory(*file);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[1].entry, KeyEntry("KEY001", "Nope"));
  EXPECT_EQ(d[2].entry, KeyEntry("KEY002", "Other"));
  EndUpdate(*file);
}

TEST_F(DirectoryTest, LongerRecordMovesInsideItsBlockAndTheChainHolds) {
  const std::string path = Path();
  Created file(Fixed1k(), path);
  DefineKeyName(*file, 1, "A");
  DefineKeyName(*file, 2, "B");
  DefineKeyName(*file, 1, "A much longer name");
  BeginUpdate(*file);
  const std::vector<DirectoryEntry> d = ReadDirectory(*file);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].entry, kHeadEntry);
  EXPECT_EQ(d[1].entry, KeyEntry("KEY001", "A much longer name"));
  EXPECT_EQ(d[2].entry, KeyEntry("KEY002", "B"));
  // Key 1's old record (19 bytes, offset 980) left its block: key 2's record
  // moved up from 961 to 980, and key 1's new one (36 bytes) took the empty
  // slot 2 at the low end of the records.
  BlockBuffer& b = ReadBlock(*file, 512, kWantAnyType);
  auto slot = [&](int k) { return (b.data[6 + 2 * k] << 8) | b.data[7 + 2 * k]; };
  EXPECT_EQ(b.data[5], 3);
  EXPECT_EQ(slot(0), 1016 - 6 - 19 * 3 - 36 + 19);  // free bytes
  EXPECT_EQ(slot(1), 999);
  EXPECT_EQ(slot(2), 944);
  EXPECT_EQ(slot(3), 980);
  EndUpdate(*file);
}

TEST_F(DirectoryTest, RecordThatNoLongerFitsMovesToANewBlockAndNeighboursFollow) {
  const std::string path = Path();
  Created file(Fixed1k(), path);
  BeginUpdate(*file);
  PutDirectoryRecord(*file, 0, kHeadEntry.data(), kHeadEntry.size());
  const std::vector<uint8_t> small = Bytes("small entry");
  PutDirectoryRecord(*file, 1, small.data(), small.size());
  const std::vector<uint8_t> filler(900, 'f');
  PutDirectoryRecord(*file, 2, filler.data(), filler.size());
  // Position 1 grows past what block 512 has left.
  const std::vector<uint8_t> big(200, 'b');
  PutDirectoryRecord(*file, 1, big.data(), big.size());

  const std::vector<DirectoryEntry> d = ReadDirectory(*file);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[1].entry, big);
  EXPECT_EQ(d[2].entry, filler);
  const uint32_t moved = 1536 | 1;  // the file grew by one block
  DirectoryRecordRef head = ReadRecordAt(*file, 0x201);
  EXPECT_EQ(head.place.next, moved);
  DirectoryRecordRef last = ReadRecordAt(*file, 0x203);
  EXPECT_EQ(last.place.previous, moved);
  DirectoryRecordRef record = ReadRecordAt(*file, moved);
  EXPECT_EQ(record.place.previous, 0x201u);
  EXPECT_EQ(record.place.next, 0x203u);
  EndUpdate(*file);
}

TEST_F(DirectoryTest, AppendsAtBothEndsAndRefusesPositionsFurtherOut) {
  const std::string path = Path();
  Created file(Fixed1k(), path);
  BeginUpdate(*file);
  const std::vector<uint8_t> a = Bytes("a"), b = Bytes("bb"), c = Bytes("ccc"), e = Bytes("e");
  EXPECT_EQ(ErrorOf([&] { PutDirectoryRecord(*file, 1, a.data(), a.size()); }), 2);
  EXPECT_EQ(ErrorOf([&] { PutDirectoryRecord(*file, -1, a.data(), a.size()); }), 2);
  PutDirectoryRecord(*file, 0, kHeadEntry.data(), kHeadEntry.size());
  PutDirectoryRecord(*file, 1, a.data(), a.size());
  PutDirectoryRecord(*file, -1, b.data(), b.size());
  PutDirectoryRecord(*file, -2, c.data(), c.size());
  EXPECT_EQ(ErrorOf([&] { PutDirectoryRecord(*file, 3, e.data(), e.size()); }), 2);
  EXPECT_EQ(ErrorOf([&] { PutDirectoryRecord(*file, -4, e.data(), e.size()); }), 2);

  const std::vector<DirectoryEntry> d = ReadDirectory(*file);
  ASSERT_EQ(d.size(), 4u);
  const int positions[] = {0, 1, -1, -2};
  const std::vector<uint8_t>* entries[] = {&kHeadEntry, &a, &b, &c};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(d[i].position, positions[i]);
    EXPECT_EQ(d[i].entry, *entries[i]);
  }
  // The head stays where it was; the records before it link both ways.
  EXPECT_EQ(HeaderU32(*file, kh::kDirectoryHead), 0x201u);
  EXPECT_EQ(ReadRecordAt(*file, 0x201).place.previous, 0x203u);
  EXPECT_EQ(ReadRecordAt(*file, 0x203).place.next, 0x201u);
  EXPECT_EQ(ReadRecordAt(*file, 0x203).place.previous, 0x204u);
  EXPECT_EQ(ReadRecordAt(*file, 0x204).place.next, 0x203u);
  EXPECT_EQ(ReadRecordAt(*file, 0x204).place.previous, 0u);
  EndUpdate(*file);
}

TEST_F(DirectoryTest, EntryLongerThanAnEmptyBlockHoldsIsRefused) {
  const std::string path = Path();
  Created file(Fixed1k(), path);
  BeginUpdate(*file);
  const std::vector<uint8_t> fits(1024 - 20, 'x'), too(1024 - 19, 'x');
  EXPECT_EQ(ErrorOf([&] { PutDirectoryRecord(*file, 0, too.data(), too.size()); }), 46);
  PutDirectoryRecord(*file, 0, fits.data(), fits.size());
  EXPECT_EQ(ReadDirectory(*file)[0].entry, fits);
  EndUpdate(*file);
}

// The load reads every record, including a password entry and a data
// dictionary, and keeps only well-formed key names at positive positions.
TEST_F(DirectoryTest, LoadTakesValidKeyNamesAtPositivePositionsOnly) {
  const std::string path = Path();
  std::vector<uint8_t> overrun = KeyEntry("KEY006", "abcde");
  overrun.resize(overrun.size() - 3);  // the name runs past the entry
  const std::vector<std::vector<uint8_t>> chain = {
      kHeadEntry,
      KeyEntry("KEY003", "abc"),
      KeyEntry("key002", "Second"),
      KeyEntry("KEY1x2", "bad digits"),
      KeyEntry("KEY004", ""),
      KeyEntry("KEY005", std::string(200, 'n')),
      overrun,
      {3, 'E', 'X', 'T', 0, 0, 2, 0xE1, 0xA5},  // a password entry without password, checked
      // Dictionary entries: a record layout and one of its fields.
      {4, 'V', 'A', 'R', '1', 3, 'l', 'a', 'y'},
      {6, 'F', 'x', 0xB9, 'a', 'b', '%'},
  };
  // Slots 1..10 in chain order, then slot 11 before the head.
  std::vector<Record> records;
  for (size_t k = 0; k < chain.size(); ++k) {
    Record r;
    r.entry = chain[k];
    r.next = k + 1 < chain.size() ? uint32_t(0x200 | (k + 2)) : 0;
    r.previous = k == 0 ? 0x20B : uint32_t(0x200 | k);
    records.push_back(r);
  }
  records.push_back(Record{0x201, 0, KeyEntry("KEY007", "before")});
  MakeDirectoryFile(path, records, 0x201);
  OpenKeyed open(path);
  LoadDirectory(*open);
  EXPECT_EQ(Names(*open), (std::vector<std::pair<int, std::string>>{{2, "Second"}, {3, "abc"}}));
  EXPECT_EQ(open->directoryHead, 0x201);
  EndUpdate(*open);
}

TEST_F(DirectoryTest, DamagedChainsEndInAnErrorNumber) {
  // `error`: the load and ReadDirectory, which walk both ways; `forward`,
  // `backward`: a put far beyond either end, which walks one way only.
  struct Case {
    const char* what;
    std::vector<Record> records;
    uint32_t head;
    int error, forward, backward;
  };
  const std::vector<uint8_t> k1 = KeyEntry("KEY001", "one");
  const Case cases[] = {
      {"forward loop", {{0x202, 0, kHeadEntry}, {0x201, 0x201, k1}}, 0x201, 111, 111, 2},
      {"self loop", {{0x201, 0, kHeadEntry}}, 0x201, 111, 111, 2},
      {"backward loop", {{0, 0x202, kHeadEntry}, {0x201, 0x202, k1}}, 0x201, 111, 2, 111},
      {"both ways to one record", {{0x202, 0x202, kHeadEntry}, {0, 0x201, k1}}, 0x201, 111, 2, 111},
      {"link beyond the file", {{0x00100001, 0, kHeadEntry}}, 0x201, 114, 114, 2},
      {"link below the first block", {{0x101, 0, kHeadEntry}}, 0x201, 114, 114, 2},
      {"link with slot 0", {{0x200, 0, kHeadEntry}}, 0x201, 114, 114, 2},
      {"slot beyond the count", {{0x209, 0, kHeadEntry}}, 0x201, 114, 114, 2},
      {"head beyond the file", {{0, 0, kHeadEntry}}, 0x7FFFFF01, 114, 114, 114},
      {"link to a free block", {{0x601, 0, kHeadEntry}}, 0x201, 106, 106, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = Path("d" + std::to_string(n++));
    MakeDirectoryFile(path, c.records, c.head);
    OpenKeyed open(path);
    EXPECT_EQ(ErrorOf([&] { LoadDirectory(*open); }), c.error) << c.what;
    EXPECT_FALSE(open->directory) << c.what;  // nothing half-loaded
    EXPECT_EQ(ErrorOf([&] { ReadDirectory(*open); }), c.error) << c.what;
    const std::vector<uint8_t> e = Bytes("x");
    EXPECT_EQ(ErrorOf([&] { PutDirectoryRecord(*open, 50, e.data(), e.size()); }), c.forward) << c.what;
    EXPECT_EQ(ErrorOf([&] { PutDirectoryRecord(*open, -50, e.data(), e.size()); }), c.backward) << c.what;
    EndUpdate(*open);
  }
}

TEST_F(DirectoryTest, BadSlotOffsetsAreUnreadable) {
  const uint32_t offsets[] = {0, 0x8000, 1025};
  int n = 0;
  for (uint32_t offset : offsets) {
    const std::string path = Path("o" + std::to_string(n++));
    MakeDirectoryFile(path, {{0x202, 0, kHeadEntry}, {0, 0x201, KeyEntry("KEY001", "x")}}, 0x201);
    std::vector<uint8_t> slot(2);
    Be16(slot, 0, offset);
    WriteBytes(path, slot, 512 + 10);  // slot 2
    OpenKeyed open(path);
    EXPECT_EQ(ErrorOf([&] { LoadDirectory(*open); }), 111) << offset;
    EndUpdate(*open);
  }
}

TEST_F(DirectoryTest, FreeCountBeyondTheGapIsRefusedBeforeAnythingMoves) {
  // Trusted, a free count 20 bytes too large would put an appended record
  // over the lowest one, or move the records below a replaced one to the
  // wrong place.
  const std::vector<uint8_t> k1 = KeyEntry("KEY001", "one");
  struct Case {
    const char* what;
    int32_t position;
    std::vector<uint8_t> entry;
  };
  const Case cases[] = {
      {"append", 2, Bytes("appended")},
      {"replace with a longer entry", 1, KeyEntry("KEY001", "a longer name")},
      {"replace with a shorter entry", 1, KeyEntry("KEY001", "")},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = Path("f" + std::to_string(n++));
    MakeDirectoryFile(path, {{0x202, 0, kHeadEntry}, {0, 0x201, k1}}, 0x201);
    const std::vector<uint8_t> block = ReadBytes(path, 512, 1024);
    std::vector<uint8_t> free(2);
    Be16(free, 0, (uint32_t(block[6]) << 8 | block[7]) + 20);
    WriteBytes(path, free, 512 + 6);
    OpenKeyed open(path);
    EXPECT_EQ(ErrorOf([&] { PutDirectoryRecord(*open, c.position, c.entry.data(), c.entry.size()); }), 111)
        << c.what;
    EndUpdate(*open);
    const std::vector<DirectoryEntry> chain = ReadDirectory(*open);
    ASSERT_EQ(chain.size(), 2u) << c.what;
    EXPECT_EQ(chain[0].entry, kHeadEntry) << c.what;
    EXPECT_EQ(chain[1].entry, k1) << c.what;
    EndUpdate(*open);
  }
}

TEST_F(DirectoryTest, ARecordThatIsNotWhollyItsOwnIsNotMoved) {
  // A replacement of another length takes the old record out of its block
  // first; a record whose length stops short of the record above, or whose
  // slot names another record's start, would take a neighbour's bytes along.
  const std::vector<uint8_t> k1 = KeyEntry("KEY001", "one");
  struct Case {
    const char* what;
    size_t at;  // block byte written
    uint32_t value;
  };
  // Records from the end: the head (19 bytes) at 1005, key 1 (21) at 984.
  const Case cases[] = {
      {"length 4 short", 984 + 8, 17},
      {"slot 2 naming the head", 6 + 4, 1005 - 6},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = Path("s" + std::to_string(n++));
    MakeDirectoryFile(path, {{0x202, 0, kHeadEntry}, {0, 0x201, k1}}, 0x201);
    std::vector<uint8_t> value(2);
    Be16(value, 0, c.value);
    WriteBytes(path, value, 512 + c.at);
    const std::vector<uint8_t> before = ReadBytes(path, 512, 1024);
    OpenKeyed open(path);
    const std::vector<uint8_t> longer = KeyEntry("KEY001", "a longer name");
    EXPECT_EQ(ErrorOf([&] { PutDirectoryRecord(*open, 1, longer.data(), longer.size()); }), 111) << c.what;
    EndUpdate(*open);
    EXPECT_EQ(ReadBytes(path, 512, 1024), before) << c.what;
  }
}

TEST(GetItem, CopiesOneItemWithinItsLimit) {
  const std::vector<uint8_t> entry = {3, 'E', 'X', 'T', 0, 12, 'a', 'b', 'c', 'd', 'e', 'f',
                                      'g', 'h', 'i', 'j', 'k', 'l'};
  uint8_t buffer[16] = {};
  EXPECT_EQ(GetItem(entry.data(), entry.size(), 1, buffer, sizeof buffer), 3);
  EXPECT_EQ(std::memcmp(buffer, "EXT", 3), 0);
  EXPECT_EQ(GetItem(entry.data(), entry.size(), 2, buffer, sizeof buffer), 0);
  std::memset(buffer, 0, sizeof buffer);
  EXPECT_EQ(GetItem(entry.data(), entry.size(), 3, buffer, 9), -2);
  EXPECT_EQ(std::memcmp(buffer, "abcdefghi", 9), 0);
  EXPECT_EQ(buffer[9], 0);
  EXPECT_EQ(GetItem(entry.data(), entry.size(), 4, buffer, sizeof buffer), -1);
  const std::vector<uint8_t> two = {1, 'a', 1, 'b'};
  EXPECT_EQ(GetItem(two.data(), two.size(), 3, buffer, sizeof buffer), -1);
  const std::vector<uint8_t> cut = {1, 'a', 5, 'b'};  // item 2 runs past the entry
  EXPECT_EQ(GetItem(cut.data(), cut.size(), 2, buffer, sizeof buffer), -1);
}

TEST(KeyNameEntries, StayOrderedWithOneNamePerKey) {
  FileControl file;
  SetKeyNameEntry(file, 5, "five");
  SetKeyNameEntry(file, 1, "one");
  SetKeyNameEntry(file, 3, "three");
  SetKeyNameEntry(file, 3, "THREE");
  SetKeyNameEntry(file, 1, "");
  EXPECT_EQ(Names(file), (std::vector<std::pair<int, std::string>>{{3, "THREE"}, {5, "five"}}));
}

TEST_F(DirectoryTest, KeyNameOutOfRangeOrTooLongIsRefused) {
  Created file(Fixed1k(), Path());
  EXPECT_EQ(ErrorOf([&] { DefineKeyName(*file, 1000, "x"); }), 80);
  EXPECT_EQ(ErrorOf([&] { DefineKeyName(*file, 1, std::string(256, 'x')); }), 46);
  // A name of 128..255 bytes is written but not kept in memory.
  DefineKeyName(*file, 1, std::string(200, 'x'));
  EXPECT_TRUE(file->directory->keyNames.empty());
  BeginUpdate(*file);
  EXPECT_EQ(ReadDirectory(*file)[1].entry, KeyEntry("KEY001", std::string(200, 'x')));
  EndUpdate(*file);
}

}  // namespace
}  // namespace velk::store::testing
