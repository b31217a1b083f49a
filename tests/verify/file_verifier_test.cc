// The keyed file verifier against byte-level fixtures: sound files of both
// layouts verify clean; each single corruption is reported with its place;
// arbitrary damage never crashes or hangs it.
#include "verify/file_verifier.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "keyed/keyed_file_builder.h"
#include "platform/platform.h"
#include "platform/platform_test_util.h"

namespace velk::keyed {
namespace {

using test::Bytes;
using test::KeyedFileBuilder;
using test::ToBytes;
using Options = KeyedFileBuilder::Options;

// ---- Fixtures ---------------------------------------------------------------
// Each function builds a sound file; the corruption table names the bytes it
// changes through the addresses below.

constexpr uint16_t kUnique = 0x0001;

// Fixed-record layout, B = 1 KB, RL 20, key 0 = data bytes 0..7 and unique
// key 1 = data bytes 8..11. Three records in slots 0..2; key 0's root leaf
// took the free block at 512, key 1's root grew the file, turning the gap
// before it into deleted slots.
struct FixedLeaf {
  static constexpr uint32_t kRoot0 = 512;
  static KeyedFileBuilder Build() {
    KeyedFileBuilder b = KeyedFileBuilder::FreshFile(Options{});
    b.AddSegment(0, 0, 0, 8);
    b.AddSegment(1, 0, 8, 4, kUnique);
    const char* data[] = {"alpha---0003", "bravo---0001", "charlie-0002"};
    std::vector<test::KeyEntry> key0, key1;
    for (uint32_t n = 0; n < 3; ++n) {
      b.PutFixedRecord(b.Slot(n), b.RecordImage(data[n]));
      key0.push_back(KeyedFileBuilder::Leaf(b.Slot(n), b.Value(0, std::string(data[n], 8))));
    }
    b.SetEndOfFile(b.Slot(3));
    b.SetFreeChain(0);
    b.PutKeyBlock(kRoot0, 0, {key0[0], key0[1], key0[2], b.LeafEnd(0)});
    b.SetRoot(0, kRoot0);
    const uint32_t root1 = b.GrowByBlock();
    // Sorted by the 4 data bytes: 0001 (slot 1), 0002 (slot 2), 0003 (slot 0).
    b.PutKeyBlock(root1, 1,
                  {KeyedFileBuilder::Leaf(b.Slot(1), b.AlternateValue(1, "0001", b.Slot(1))),
                   KeyedFileBuilder::Leaf(b.Slot(2), b.AlternateValue(1, "0002", b.Slot(2))),
                   KeyedFileBuilder::Leaf(b.Slot(0), b.AlternateValue(1, "0003", b.Slot(0))),
                   b.LeafEnd(1)});
    b.SetRoot(1, root1);
    b.SetRecordCount(3);
    return b;
  }
};

// Fixed-record layout with the key kept outside the data (K = 6, empty
// descriptor: key 0 is that key), a two-level key 0 tree, and record 3 freed
// onto the deleted-record chain after the growth slots.
struct FixedTwoLevel {
  static constexpr uint32_t kRoot = 512;
  static Options Geometry() {
    Options o;
    o.keyLength = 6;
    o.recordLength = 10;
    return o;
  }
  static KeyedFileBuilder Build() {
    KeyedFileBuilder b = KeyedFileBuilder::FreshFile(Geometry());
    b.SetFreeChain(0);
    const char* keys[] = {"ant", "bee", "cat", "dog", "eel", "fox"};
    for (uint32_t n = 0; n < 6; ++n) {
      b.PutFixedRecord(b.Slot(n), b.RecordImage("data", keys[n]));
    }
    b.SetEndOfFile(b.Slot(6));
    const uint32_t left = b.GrowByBlock();
    const uint32_t right = b.GrowByBlock();
    // Record 3 ("dog") is freed: its slot goes onto the chain.
    b.PutDeletedSlot(b.Slot(3), b.spaceChain());
    b.SetSpaceChain(b.Slot(3));
    auto leaf = [&](uint32_t n) { return KeyedFileBuilder::Leaf(b.Slot(n), b.Value(0, keys[n])); };
    b.PutKeyBlock(left, 0, {leaf(0), leaf(1), leaf(2)});
    b.PutKeyBlock(right, 0, {leaf(4), leaf(5), b.LeafEnd(0)});
    b.PutKeyBlock(kRoot, 0,
                  {KeyedFileBuilder::Child(left, b.Value(0, "cat")),
                   KeyedFileBuilder::Child(right, b.EndValue(0))});
    b.SetRoot(0, kRoot);
    b.SetRecordCount(5);
    return b;
  }
};

// Map-based layout, B = 1 KB: space map at 512 for block 1 (key 0 root
// leaf), block 2 (record block with three records) and block 3 (key 1 root).
struct MappedRecords {
  static Options Geometry() {
    Options o;
    o.mapped = true;
    o.recordLength = 40;
    return o;
  }
  static uint32_t Root0(const KeyedFileBuilder& b) { return b.Block(1); }
  static uint32_t Records(const KeyedFileBuilder& b) { return b.Block(2); }
  static uint32_t Root1(const KeyedFileBuilder& b) { return b.Block(3); }
  static KeyedFileBuilder Build() {
    KeyedFileBuilder b = KeyedFileBuilder::FreshFile(Geometry());
    b.AddSegment(0, 0, 0, 8);
    b.AddSegment(1, 0, 8, 4, kUnique);
    b.PutSpaceMap(512, {{1, 0xFE}, {2, 0x80}, {3, 0xFE}});
    const char* data[] = {"delta---0002 and more", "echo----0001", "foxtrot-0003 tail"};
    std::vector<Bytes> images;
    for (const char* d : data) images.push_back(b.RecordImage(d));
    const uint32_t rb = Records(b);
    b.PutSlottedBlock(rb, 0x80, images);
    auto leaf0 = [&](int s) {
      return KeyedFileBuilder::Leaf(rb + static_cast<uint32_t>(s),
                                    b.Value(0, std::string(data[s - 1], 8)));
    };
    auto leaf1 = [&](int s, const char* v) {
      return KeyedFileBuilder::Leaf(rb + static_cast<uint32_t>(s),
                                    b.AlternateValue(1, v, rb + static_cast<uint32_t>(s)));
    };
    b.PutKeyBlock(Root0(b), 0, {leaf0(1), leaf0(2), leaf0(3), b.LeafEnd(0)});
    b.PutKeyBlock(Root1(b), 1, {leaf1(2, "0001"), leaf1(1, "0002"), leaf1(3, "0003"), b.LeafEnd(1)});
    b.SetRoot(0, Root0(b));
    b.SetRoot(1, Root1(b));
    b.SetEndOfFile(b.Block(4));
    b.SetRecordCount(3);
    return b;
  }
};

// Map-based layout with a directory block (block 1) holding the head record
// (slot 1), a key name at position 1 (slot 2) and a record at position -1
// (slot 3).
struct MappedDirectory {
  static uint32_t Directory(const KeyedFileBuilder& b) { return b.Block(1); }
  static KeyedFileBuilder Build() {
    KeyedFileBuilder b = KeyedFileBuilder::FreshFile(MappedRecords::Geometry());
    b.AddSegment(0, 0, 0, 8);
    b.PutSpaceMap(512, {{1, 0xFB}});
    const uint32_t d = Directory(b);
    b.PutSlottedBlock(d, 0xFB,
                      {KeyedFileBuilder::DirectoryRecord(d + 2, d + 3, KeyedFileBuilder::HeaderEntry()),
                       KeyedFileBuilder::DirectoryRecord(0, d + 1, KeyedFileBuilder::KeyNameEntry(0, "Name")),
                       KeyedFileBuilder::DirectoryRecord(d + 1, 0, ToBytes("\x05" "other"))});
    b.SetDirectoryHead(d + 1);
    b.SetEndOfFile(b.Block(2));
    return b;
  }
};

// Map-based layout with long records (ExtraFlags bit 3), RL 16: one record
// of 40 data bytes as a main piece and two continuation pieces.
struct MappedLongRecord {
  static uint32_t Records(const KeyedFileBuilder& b) { return b.Block(2); }
  static KeyedFileBuilder Build() {
    Options o = MappedRecords::Geometry();
    o.recordLength = 16;
    o.extraFlags = 0x08;
    KeyedFileBuilder b = KeyedFileBuilder::FreshFile(o);
    b.AddSegment(0, 0, 0, 8);
    b.PutSpaceMap(512, {{1, 0xFE}, {2, 0x80}});
    const uint32_t rb = Records(b);
    b.PutSlottedBlock(rb, 0x80,
                      {b.RecordImage("long-rec-part-1.", "", rb + 2),
                       b.RecordImage("part-2-of-recor.", "", rb + 3, true),
                       b.RecordImage("d-part-3", "", 0, true)});
    b.PutKeyBlock(b.Block(1), 0, {KeyedFileBuilder::Leaf(rb + 1, b.Value(0, "long-rec")), b.LeafEnd(0)});
    b.SetRoot(0, b.Block(1));
    b.SetEndOfFile(b.Block(3));
    b.SetRecordCount(1);
    return b;
  }
};

// Map-based layout whose key 0 allows duplicates (flag M: a 4-byte sequence
// number follows its segment) and whose key 1 has flag N with null byte 'x':
// the record whose key 1 segment reads "x" has no key 1 entry.
struct MappedDuplicates {
  static constexpr uint16_t kDuplicates = 0x0020;
  static constexpr uint16_t kNullSegment = 0x0040;
  static KeyedFileBuilder Build() {
    KeyedFileBuilder b = KeyedFileBuilder::FreshFile(MappedRecords::Geometry());
    b.AddSegment(0, 0, 0, 4, kDuplicates);
    b.AddSegment(1, 0, 5, 1, kNullSegment, false, 'x');
    b.PutSpaceMap(512, {{1, 0xFE}, {2, 0x80}, {3, 0xFE}});
    const uint32_t rb = b.Block(2);
    b.PutSlottedBlock(rb, 0x80, {b.RecordImage("same-A"), b.RecordImage("same-x")});
    auto key0 = [&](uint8_t sequence) {
      Bytes v = ToBytes("same");
      v.insert(v.end(), {0, 0, 0, sequence});
      return b.Value(0, v);
    };
    b.PutKeyBlock(b.Block(1), 0,
                  {KeyedFileBuilder::Leaf(rb + 2, key0(1)), KeyedFileBuilder::Leaf(rb + 1, key0(7)),
                   b.LeafEnd(0)});
    b.PutKeyBlock(b.Block(3), 1,
                  {KeyedFileBuilder::Leaf(rb + 1, b.AlternateValue(1, "A", rb + 1)), b.LeafEnd(1)});
    b.SetRoot(0, b.Block(1));
    b.SetRoot(1, b.Block(3));
    b.SetEndOfFile(b.Block(4));
    b.SetRecordCount(2);
    return b;
  }
};

// Map-based layout over two segments (SegmentCount 1): segment 0's group is
// complete (key 0's root leaf, then free blocks), and segment 1 (file
// NAME.001) holds its own space map and a record block with two records.
struct MappedSegments {
  static KeyedFileBuilder Build() {
    KeyedFileBuilder b = KeyedFileBuilder::FreshFile(MappedRecords::Geometry());
    b.AddSegment(0, 0, 0, 8);
    b.SetSegmentCount(1);
    b.PutSpaceMap(512, {{1, 0xFE}});
    for (uint32_t k = 2; k < b.blockSize() - 6; ++k) b.PutFreeBlock(b.Block(k), 0);
    const uint32_t rb = b.SegmentBlock(1, 1);
    b.PutSpaceMap(b.SegmentBlock(1, 0), {{1, 0x80}});
    b.PutSlottedBlock(rb, 0x80, {b.RecordImage("golf----"), b.RecordImage("hotel---")});
    b.PutKeyBlock(b.Block(1), 0,
                  {KeyedFileBuilder::Leaf(rb + 1, b.Value(0, "golf----")),
                   KeyedFileBuilder::Leaf(rb + 2, b.Value(0, "hotel---")), b.LeafEnd(0)});
    b.SetRoot(0, b.Block(1));
    b.SetEndOfFile(b.SegmentBlock(1, 2));
    b.SetRecordCount(2);
    return b;
  }
};

// Map-based layout with a full root leaf: key 1 (data bytes 3..7 and the
// record suffix, 14-byte entries) holds 71 entries and the end-of-file entry,
// its capacity, so that its last entries end near the block's end; key 0's
// root leaf and the record block (71 slots) are in blocks 1 and 2.
struct MappedFullLeaf {
  static constexpr int kRecords = 71;
  static KeyedFileBuilder Build() {
    KeyedFileBuilder b = KeyedFileBuilder::FreshFile(MappedRecords::Geometry());
    b.AddSegment(0, 0, 0, 8);
    b.AddSegment(1, 0, 3, 5, kUnique);
    b.PutSpaceMap(512, {{1, 0xFE}, {2, 0x80}, {3, 0xFE}});
    const uint32_t rb = b.Block(2);
    std::vector<Bytes> images;
    std::vector<test::KeyEntry> key0, key1;
    for (int n = 0; n < kRecords; ++n) {
      char key[16];
      std::snprintf(key, sizeof key, "rec%05d", n);
      const uint32_t address = rb + static_cast<uint32_t>(n + 1);
      images.push_back(b.RecordImage(key));
      key0.push_back(KeyedFileBuilder::Leaf(address, b.Value(0, key)));
      key1.push_back(KeyedFileBuilder::Leaf(address, b.AlternateValue(1, key + 3, address)));
    }
    key0.push_back(b.LeafEnd(0));
    key1.push_back(b.LeafEnd(1));
    b.PutSlottedBlock(rb, 0x80, images);
    b.PutKeyBlock(b.Block(1), 0, key0);
    b.PutKeyBlock(b.Block(3), 1, key1);
    b.SetRoot(0, b.Block(1));
    b.SetRoot(1, b.Block(3));
    b.SetEndOfFile(b.Block(4));
    b.SetRecordCount(kRecords);
    return b;
  }
};

// A fixed-record file as a clear and one write leave it: the clear reset
// EndOfFile to 512 but left the old key block's bytes at 512, below the
// record grid, where nothing reuses them; the new record took slot 0 and its
// key block grew the file.
KeyedFileBuilder FixedAfterClear() {
  KeyedFileBuilder b(Options{});
  b.AddSegment(0, 0, 0, 8);
  b.PutKeyBlock(512, 0, {KeyedFileBuilder::Leaf(b.Slot(5), b.Value(0, "stale---")), b.LeafEnd(0)});
  b.PutFixedRecord(b.Slot(0), b.RecordImage("kilo----"));
  b.SetEndOfFile(b.Slot(1));
  const uint32_t root = b.GrowByBlock();
  b.PutKeyBlock(root, 0, {KeyedFileBuilder::Leaf(b.Slot(0), b.Value(0, "kilo----")), b.LeafEnd(0)});
  b.SetRoot(0, root);
  b.SetRecordCount(1);
  return b;
}

// Fixed-record file with two free blocks on the chain (512 -> 1536).
KeyedFileBuilder FixedTwoFreeBlocks() {
  KeyedFileBuilder b = KeyedFileBuilder::FreshFile(Options{});
  b.AddSegment(0, 0, 0, 8);
  b.PutFreeBlock(512, 1536);
  b.PutFreeBlock(1536, 0);
  b.SetEndOfFile(2560);
  return b;
}

KeyedFileBuilder FreshFixed() {
  KeyedFileBuilder b = KeyedFileBuilder::FreshFile(Options{});
  b.AddSegment(0, 0, 0, 8);
  return b;
}

KeyedFileBuilder FreshMapped() {
  KeyedFileBuilder b = KeyedFileBuilder::FreshFile(MappedRecords::Geometry());
  b.AddSegment(0, 0, 0, 8);
  return b;
}

class FileVerifierTest : public ::testing::Test {
 protected:
  VerifyReport Verify(const KeyedFileBuilder& b) {
    b.Write(path_);
    return VerifyKeyedFile(path_);
  }

  static std::string Describe(const VerifyReport& r) {
    std::string text;
    for (const std::string& line : r.problems) text += "  " + line + "\n";
    return text;
  }

  platform::test::TempDir dir_;
  std::string path_ = dir_.File("CUST");
};

// ---- Sound files ------------------------------------------------------------

struct SoundCase {
  const char* name;
  std::function<KeyedFileBuilder()> build;
};

TEST_F(FileVerifierTest, SoundFilesVerifyClean) {
  const SoundCase cases[] = {
      {"fresh fixed-record file", FreshFixed},
      {"fresh map-based file", FreshMapped},
      {"fixed-record root leaves, growth slots on the deleted chain", FixedLeaf::Build},
      {"fixed-record two-level tree, outside key, freed slot", FixedTwoLevel::Build},
      {"map-based record block and space map", MappedRecords::Build},
      {"map-based directory chain", MappedDirectory::Build},
      {"map-based long record in three pieces", MappedLongRecord::Build},
      {"fixed-record free chain", FixedTwoFreeBlocks},
      {"map-based key 0 with duplicates, alternate key with a null value", MappedDuplicates::Build},
      {"map-based file over two segment files", MappedSegments::Build},
      {"map-based full alternate key leaf", MappedFullLeaf::Build},
      {"fixed-record file after a clear, stale block below the grid", FixedAfterClear},
  };
  for (const SoundCase& c : cases) {
    const VerifyReport r = Verify(c.build());
    EXPECT_TRUE(r.ok) << c.name << ":\n" << Describe(r);
    EXPECT_EQ(r.problemCount, 0u) << c.name;
  }
}

TEST_F(FileVerifierTest, UnopenableAndForeignFilesAreProblems) {
  VerifyReport r = VerifyKeyedFile(dir_.File("missing"));
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_NE(r.problems[0].find("cannot be opened"), std::string::npos);

  KeyedFileBuilder b = FreshFixed();
  b.image()[4] = 'i';  // "iey]"
  r = Verify(b);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(Describe(r).find("type tag"), std::string::npos) << Describe(r);
}

TEST_F(FileVerifierTest, ReportKeepsTheFirstProblemsAndCountsAll) {
  KeyedFileBuilder b = FixedLeaf::Build();
  // Every deleted slot of the growth gap loses its marker: each is reported.
  for (uint32_t n = 3; n < 22; ++n) b.PutU8(b.Slot(n), 0x01);
  b.Write(path_);
  const VerifyReport r = VerifyKeyedFile(path_, 5);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.problems.size(), 5u);
  EXPECT_GT(r.problemCount, 5u);
}

// ---- Single corruptions -----------------------------------------------------

struct Corruption {
  const char* name;
  std::function<KeyedFileBuilder()> build;
  std::function<void(KeyedFileBuilder&)> damage;
  const char* expected;  // a part of one problem line
};

void SwapKeyBytes(KeyedFileBuilder& b, uint32_t block, int key, size_t i, size_t j) {
  const size_t ks = static_cast<size_t>(b.KeySize(key));
  for (size_t n = 0; n <= ks; ++n) {
    std::swap(b.image()[b.EntryOffset(block, key, i) + 4 + n], b.image()[b.EntryOffset(block, key, j) + 4 + n]);
  }
}

TEST_F(FileVerifierTest, EachCorruptionIsReported) {
  const Corruption cases[] = {
      {"leaf entries out of order", FixedLeaf::Build,
       [](KeyedFileBuilder& b) { SwapKeyBytes(b, FixedLeaf::kRoot0, 0, 0, 1); },
       "key 0 block 0x00000200: entry 1 is not above entry 0"},
      {"end-of-file entry missing", FixedLeaf::Build,
       [](KeyedFileBuilder& b) {
         b.PutU16(FixedLeaf::kRoot0 + 4, 3);
         b.PutBytes(b.EntryOffset(FixedLeaf::kRoot0, 0, 3), Bytes(13, 0));
       },
       "does not end with the end-of-file entry"},
      {"child pointing up the path", FixedTwoLevel::Build,
       [](KeyedFileBuilder& b) { b.PutU32(b.EntryOffset(FixedTwoLevel::kRoot, 0, 0), FixedTwoLevel::kRoot); },
       "points back up the path to block 0x00000200"},
      {"entry naming a deleted record", FixedTwoLevel::Build,
       [](KeyedFileBuilder& b) {
         // The right leaf's first entry ("eel") now names freed slot 3.
         const uint32_t right = b.GetU32(b.EntryOffset(FixedTwoLevel::kRoot, 0, 1));
         b.PutU32(b.EntryOffset(right, 0, 0), static_cast<uint32_t>(-static_cast<int64_t>(b.Slot(3))));
       },
       "a deleted slot"},
      {"RecordCount disagrees with key 0", MappedRecords::Build,
       [](KeyedFileBuilder& b) { b.SetRecordCount(4); }, "RecordCount 4, but key 0 holds 3 entries"},
      {"free chain loops", FixedTwoFreeBlocks,
       [](KeyedFileBuilder& b) { b.PutU32(1536 + 6, 512); }, "free chain loops back to block 0x00000200"},
      {"deleted-record chain loops", FixedTwoLevel::Build,
       [](KeyedFileBuilder& b) {
         // The oldest growth slot links back to the newest (slot 3).
         uint32_t slot = b.spaceChain();
         for (;;) {
           const uint32_t next = static_cast<uint32_t>(-static_cast<int32_t>(b.GetU32(slot + 1)));
           if (next == 0) break;
           slot = next;
         }
         b.PutU32(slot + 1, static_cast<uint32_t>(-static_cast<int64_t>(b.Slot(3))));
       },
       "deleted-record chain loops back to"},
      {"slot offset into the free area", MappedRecords::Build,
       [](KeyedFileBuilder& b) {
         const size_t slot = KeyedFileBuilder::SlotEntryOffset(MappedRecords::Records(b), 2);
         b.PutU16(slot, static_cast<uint16_t>(b.GetU16(slot) - 1));
       },
       "record block 0x00000A00"},
      {"space map calls a key block free", MappedRecords::Build,
       [](KeyedFileBuilder& b) { b.PutU8(512 + 6 + 3, 0x00); },
       "space map 0x00000200 entry 3: says free, but block 0x00000E00 is a key block of key 1"},
      {"space map calls a key block a record block", MappedRecords::Build,
       [](KeyedFileBuilder& b) { b.PutU8(512 + 6 + 1, 0x80); }, "says record block"},
      {"directory back-link wrong", MappedDirectory::Build,
       [](KeyedFileBuilder& b) {
         b.PutU32(b.SlotRecordOffset(MappedDirectory::Directory(b), 2) + 4, 0);
       },
       "previous link reads 0x00000000, not 0x00000601"},
      {"directory next link of the -1 record wrong", MappedDirectory::Build,
       [](KeyedFileBuilder& b) {
         b.PutU32(b.SlotRecordOffset(MappedDirectory::Directory(b), 3), 0);
       },
       "next link reads 0x00000000, not 0x00000601"},
      {"truncated file", MappedRecords::Build,
       [](KeyedFileBuilder& b) { b.image().resize(MappedRecords::Root1(b) + 100); },
       "cannot be read: file ends after 100 of 1024 bytes"},
      {"alternate key suffix names another record", MappedRecords::Build,
       [](KeyedFileBuilder& b) {
         b.PutU32(b.EntryOffset(MappedRecords::Root1(b), 1, 0) + 5 + 4, MappedRecords::Records(b) + 3);
       },
       "address suffix 0x00000A03 differs from its record 0x00000A02"},
      {"unique key value repeated", MappedRecords::Build,
       [](KeyedFileBuilder& b) {
         // The last record's value becomes "0002" too, keeping its own
         // suffix: the entries stay in order.
         b.PutBytes(b.EntryOffset(MappedRecords::Root1(b), 1, 2) + 5, ToBytes("0002"));
       },
       "repeats a value of unique key 1"},
      {"record not entered in key 0", MappedRecords::Build,
       [](KeyedFileBuilder& b) {
         // Key 0 loses its entry for slot 3: the end-of-file entry moves down.
         const uint32_t root = MappedRecords::Root0(b);
         b.PutBytes(b.EntryOffset(root, 0, 2), Bytes(13, 0));
         b.PutBytes(b.EntryOffset(root, 0, 2) + 4, b.EndValue(0));
         b.PutBytes(b.EntryOffset(root, 0, 3), Bytes(13, 0));
         b.PutU16(root + 4, 3);
         b.SetRecordCount(2);
       },
       "record 0x00000A03: live record is not entered in key 0"},
      {"full map entry on a block with room", MappedRecords::Build,
       [](KeyedFileBuilder& b) { b.PutU8(512 + 6 + 2, 0x81); }, "but its map entry says full"},
      {"FreeChain passes a group with free blocks", MappedRecords::Build,
       [](KeyedFileBuilder& b) { b.SetFreeChain(b.Block(4)); }, "FreeChain 0x00001200 is not a space-map block"},
      {"block both free and a key block", FixedLeaf::Build,
       [](KeyedFileBuilder& b) {
         b.PutFreeBlock(FixedLeaf::kRoot0, 0);
         b.SetFreeChain(FixedLeaf::kRoot0);
       },
       "which is already a free block"},
      {"key block lost in the record grid", FixedTwoLevel::Build,
       [](KeyedFileBuilder& b) {
         // The root's first entry names the right leaf too: the left leaf
         // (the first block grown, at 2048) is reached by nothing.
         b.PutU32(b.EntryOffset(FixedTwoLevel::kRoot, 0, 0), b.GetU32(b.EntryOffset(FixedTwoLevel::kRoot, 0, 1)));
       },
       "block 0x00000800: a key block that no key tree reaches"},
      {"deleted slot not on the chain", FixedLeaf::Build,
       [](KeyedFileBuilder& b) { b.SetSpaceChain(b.Slot(4)); },
       "deleted slot is not on the deleted-record chain"},
      {"continuation chain loops", MappedLongRecord::Build,
       [](KeyedFileBuilder& b) {
         const uint32_t rb = MappedLongRecord::Records(b);
         // The first piece's link names the piece itself.
         const size_t at = b.SlotRecordOffset(rb, 2);
         b.PutU32(at + 3 + 16, rb + 2);
       },
       "continuation chain loops back to 0x00000A02"},
      {"data length beyond RecordLength", MappedRecords::Build,
       [](KeyedFileBuilder& b) { b.PutU16(b.SlotRecordOffset(MappedRecords::Records(b), 1) + 1, 41); },
       "data length 41 exceeds RecordLength 40"},
      {"index key below its subtree", FixedTwoLevel::Build,
       [](KeyedFileBuilder& b) { b.PutBytes(b.EntryOffset(FixedTwoLevel::kRoot, 0, 0) + 5, ToBytes("bat")); },
       "highest entry is above the index key that names this block"},
      {"key 0 value not the record's", FixedLeaf::Build,
       [](KeyedFileBuilder& b) { b.PutU8(b.Slot(0) + 3 + 4, 'x'); },
       "key 0 block 0x00000200: entry 0 differs from the key value that record 0x00000600 gives"},
      {"alternate key value not the record's", MappedRecords::Build,
       [](KeyedFileBuilder& b) { b.PutU8(b.SlotRecordOffset(MappedRecords::Records(b), 3) + 3 + 11, '9'); },
       "entry 2 differs from the key value that record 0x00000A03 gives"},
      {"duplicate key 0 value not the record's", MappedDuplicates::Build,
       [](KeyedFileBuilder& b) { b.PutU8(b.SlotRecordOffset(b.Block(2), 2) + 3, 'S'); },
       "entry 0 differs from the key value that record 0x00000A02 gives"},
      {"record without its alternate key entry", MappedRecords::Build,
       [](KeyedFileBuilder& b) {
         const uint32_t root = MappedRecords::Root1(b);
         b.PutBytes(b.EntryOffset(root, 1, 2), Bytes(17, 0));
         b.PutBytes(b.EntryOffset(root, 1, 2) + 4, b.EndValue(1));
         b.PutBytes(b.EntryOffset(root, 1, 3), Bytes(17, 0));
         b.PutU16(root + 4, 3);
       },
       "record 0x00000A03: has no entry in key 1"},
      {"entry for a null alternate value", MappedDuplicates::Build,
       [](KeyedFileBuilder& b) { b.PutU8(b.SlotRecordOffset(b.Block(2), 1) + 3 + 5, 'x'); },
       "entry 0 differs from the key value that record 0x00000A01 gives"},
      {"segment file cut short", MappedSegments::Build,
       [](KeyedFileBuilder& b) { b.segmentImage(1).resize(512 + 100); },
       "cannot be read: file ends after 100 of 1024 bytes"},
      {"EndOfFile in a segment of a file without segments", MappedSegments::Build,
       [](KeyedFileBuilder& b) { b.SetSegmentCount(0); }, "lies in segment 1 of a file without segments"},
      {"bad block size code", FreshFixed, [](KeyedFileBuilder& b) { b.PutU8(240, 63); },
       "BlockSizeCode 63 is outside 0..62"},
  };
  for (const Corruption& c : cases) {
    KeyedFileBuilder b = c.build();
    ASSERT_TRUE(Verify(b).ok) << c.name << " fixture";
    c.damage(b);
    const VerifyReport r = Verify(b);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_NE(Describe(r).find(c.expected), std::string::npos)
        << c.name << ": expected \"" << c.expected << "\" in\n"
        << Describe(r);
  }
}

TEST_F(FileVerifierTest, MissingSegmentFileIsReported) {
  Verify(MappedSegments::Build());
  ASSERT_EQ(platform::RemoveFile((path_ + ".001").c_str()), 0);
  const VerifyReport r = VerifyKeyedFile(path_);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(Describe(r).find("segment file " + path_ + ".001 cannot be opened"), std::string::npos)
      << Describe(r);
}

TEST_F(FileVerifierTest, TreeDeeperThanSixteenLevelsIsReported) {
  // A chain of 17 index blocks above one leaf, each with a single entry.
  KeyedFileBuilder b = KeyedFileBuilder::FreshFile(MappedRecords::Geometry());
  b.AddSegment(0, 0, 0, 8);
  std::map<int, uint8_t> map;
  for (int k = 1; k <= 18; ++k) map[k] = 0xFE;
  b.PutSpaceMap(512, map);
  for (uint32_t k = 1; k <= 17; ++k) {
    b.PutKeyBlock(b.Block(k), 0, {KeyedFileBuilder::Child(b.Block(k + 1), b.EndValue(0))});
  }
  b.PutKeyBlock(b.Block(18), 0, {b.LeafEnd(0)});
  b.SetRoot(0, b.Block(1));
  b.SetEndOfFile(b.Block(19));
  const VerifyReport r = Verify(b);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(Describe(r).find("leads below depth 16"), std::string::npos) << Describe(r);
}

// ---- Damage of any kind -------------------------------------------------------

// Every sound fixture, each byte changed at random positions and truncated at
// every block boundary: the verifier must return (the sanitizers catch any
// out-of-bounds access) and report something for most of them.
TEST_F(FileVerifierTest, RandomDamageNeverCrashes) {
  const std::function<KeyedFileBuilder()> builds[] = {
      FreshFixed, FreshMapped, FixedLeaf::Build, FixedTwoLevel::Build, MappedRecords::Build,
      MappedDirectory::Build, MappedLongRecord::Build, FixedTwoFreeBlocks, MappedDuplicates::Build};
  std::mt19937 random(20240613);
  for (const auto& build : builds) {
    const KeyedFileBuilder sound = build();
    const size_t size = sound.image().size() + 0;
    for (int round = 0; round < 300; ++round) {
      KeyedFileBuilder b = sound;
      const int changes = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < changes; ++i) {
        const size_t at = random() % size;
        const uint8_t values[] = {0x00, 0xFF, 0x80, 0x01, static_cast<uint8_t>(random())};
        b.image()[at] = values[random() % 5];
      }
      const VerifyReport r = Verify(b);
      EXPECT_EQ(r.ok, r.problemCount == 0);
      EXPECT_LE(r.problems.size(), kDefaultProblemLimit);
    }
    for (size_t cut = 0; cut < size; cut += 256) {
      KeyedFileBuilder b = sound;
      b.image().resize(cut);
      EXPECT_FALSE(Verify(b).ok) << "cut at " << cut;
    }
  }
}

// Every byte of the structures that carry offsets, counts and links, set to
// values that push them out of range: the headers, the heads and ends of key
// blocks (the last entries of a full leaf end at the block's end), slot
// tables, record prefixes, deleted slots and directory records.
TEST_F(FileVerifierTest, EachDamagedByteIsSurvived) {
  struct Region {
    std::function<KeyedFileBuilder()> build;
    size_t from, to;
  };
  const Region regions[] = {
      {MappedFullLeaf::Build, 0, 256},            // header
      {MappedFullLeaf::Build, 1536, 1536 + 32},   // key 0 block head
      {MappedFullLeaf::Build, 2560, 2560 + 32},   // slot table
      {MappedFullLeaf::Build, 3584 - 30, 3584},   // lowest-slot records
      {MappedFullLeaf::Build, 3584, 3584 + 32},   // key 1 block head
      {MappedFullLeaf::Build, 4608 - 48, 4608},   // its last entries
      {FixedLeaf::Build, 0, 256},                 // header
      {FixedLeaf::Build, 512, 512 + 6 + 4 * 13},  // key 0 root leaf
      {FixedLeaf::Build, 1536, 1536 + 120},       // records, first deleted slots
      {FixedLeaf::Build, 2048, 2048 + 6 + 4 * 17},  // key 1 root leaf
      {MappedDirectory::Build, 1536, 1536 + 16},  // directory slot table
      {MappedDirectory::Build, 2560 - 80, 2560},  // directory records
  };
  const uint8_t values[] = {0xFF, 0x7F};
  for (const Region& region : regions) {
    const KeyedFileBuilder sound = region.build();
    for (size_t at = region.from; at < region.to && at < sound.image().size(); ++at) {
      for (uint8_t value : values) {
        if (sound.image()[at] == value) continue;
        KeyedFileBuilder b = sound;
        b.image()[at] = value;
        const VerifyReport r = Verify(b);
        EXPECT_EQ(r.ok, r.problemCount == 0);
      }
    }
  }
}

}  // namespace
}  // namespace velk::keyed
