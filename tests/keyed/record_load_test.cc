// Loading record images of both layouts with every check, the loaded-record
// cache, long records in pieces, and record numbers and addresses.
#include "keyed/record_load.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "keyed/read_fixtures.h"
#include "keyed/record_image.h"
#include "keyed/start_operation.h"

namespace velk::keyed {
namespace {

using namespace testing;

// P is the size of a stored record: 1 status byte, 2 key bytes, 2 length bytes and up to 20 data
// bytes make 25. Changing either constant moves the expected offsets and the literal 25 and 5 used
// in the tests below.
constexpr int kRl = 20, kK = 2;  // P = 25
// The second 1 KB block: 512 + 1024. Its low 8 bits are zero, so a record's address is formed by
// or-ing the slot number in.
constexpr uint32_t kRecordBlock = 1536;

FileSpec LoadSpec(bool mapBased, uint8_t extraFlags = 0) {
  FileSpec spec;
  spec.mapBased = mapBased;
  spec.recordLength = kRl;
  spec.keyLength = kK;
  spec.extraFlags = extraFlags;
  spec.keyItems = Items({{.key = 0, .field = 255, .offset = 0, .length = kK}});
  return spec;
}

Bytes Rec(const std::string& key, const std::string& data) { return Image(Text(key), Text(data), kK); }

// A record image with its data length field replaced.
Bytes WithLength(Bytes image, uint32_t length) {
  // The length field follows the status byte and the key, at offset 3. The data bytes stay as they
  // were, so the field no longer agrees with them.
  PutBe16(image.data() + kK + 1, length);
  return image;
}

// Takes the length from loadedLength, not from a terminator, so zero bytes stay in the string.
// Call it only after a load that succeeded.
std::string LoadedText(const store::FileControl& f) {
  return std::string(reinterpret_cast<const char*>(f.loadedData), size_t(f.loadedLength));
}

// What LoadRecord gives: 0 (loaded) or 11 (no record) as its value, the
// number of the damage it raises otherwise.
int LoadOutcome(EngineCall& call, uint32_t address) {
  int result = -1;
  // ErrorOf gives a negative number when nothing was raised, and 0 is a real error number (record
  // locked elsewhere), hence the test for >= 0. A result of 0 therefore cannot tell "loaded" from
  // "busy"; use this only where no other handle holds a lock.
  const int raised = ErrorOf([&] { result = LoadRecord(call, address); });
  return raised >= 0 ? raised : result;
}

struct LoadCase {
  const char* name;
  Bytes image;  // the stored record (empty: leave the slot empty)
  int result;
};

TEST(LoadRecord, FixedRecordChecks) {
  // The lengths sit on both sides of the limit: 20 fills the slot (5 + 20 = 25) and loads, 21
  // gives 108. 0x8005 has its top bit set and so is negative as a signed 16-bit value. The first
  // byte decides the last two cases: 0xFF marks a deleted slot, and 3 exceeds the key length of 2.
  const LoadCase cases[] = {
      {"a record", Rec("AB", "hello"), 0},
      {"data of exactly RL bytes", Rec("AB", std::string(kRl, 'x')), 0},
      {"an empty outside key", Rec("", "data"), 0},
      {"data length RL + 1", WithLength(Rec("AB", "x"), kRl + 1), 108},
      {"a negative data length", WithLength(Rec("AB", "x"), 0x8005), 108},
      {"a deleted slot", Bytes{0xFF, 0, 0, 0, 0}, 11},
      {"a status beyond K", Bytes{3, 'A', 'B', 0, 1, 'x'}, 112},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FileImage image(LoadSpec(false));
    image.PutSlot(0, c.image);
    // With a neighbour behind it, slot 0 does not end the file, so a short read cannot be what
    // decides a case.
    image.PutSlot(1, Rec("ZZ", "next"));
    image.Write(dir.File("fixed"));
    OpenFile open(dir.File("fixed"));
    open.handle().separator = -1;  // self-describing fields: the stored length is handed on
    EngineCall call(open.file(), open.handle());
    EXPECT_EQ(LoadOutcome(call, image.SlotAddress(0)), c.result);
    store::FileControl& f = open.file();
    if (c.result == 0) {
      // The expected length is read big-endian from the image itself: bytes 0 and 5 for "hello"
      // give 5.
      const size_t length = c.image[kK + 1] * 256u + c.image[kK + 2];
      EXPECT_EQ(f.loadedLength, int32_t(length));
      EXPECT_EQ(Bytes(f.loadedImage, f.loadedImage + c.image.size()), c.image);
      // An image of 25 bytes fills its slot and leaves no padding byte to look at.
      if (c.image.size() < 25) {
        EXPECT_EQ(f.loadedImage[c.image.size()], 0);  // zero beyond the record
      }
      EXPECT_EQ(f.loadedAddress, image.SlotAddress(0));
      EXPECT_EQ(f.continuation, 0u);
    } else {
      EXPECT_EQ(f.loadedImage, nullptr);  // a failure leaves no image loaded
    }
  }
}

TEST(LoadRecord, FixedRecordCutShortOrOffTheGrid) {
  TempDir dir;
  FileImage image(LoadSpec(false));
  image.PutSlot(0, Rec("AB", "hello"));
  image.PutSlot(1, Rec("CD", "0123456789"));
  const uint32_t second = image.SlotAddress(1);
  // Slot 1 starts at 1536 + 25 = 1561, so the file ends at 1569. The length field is readable and
  // promises 10 bytes, of which 3 exist.
  image.Truncate(second + 8);  // prefix (5 bytes) and 3 of 10 data bytes
  image.Write(dir.File("cut"));
  OpenFile open(dir.File("cut"));
  EngineCall call(open.file(), open.handle());
  EXPECT_EQ(ErrorOf([&] { LoadRecord(call, second); }), 111);
  EXPECT_EQ(ErrorOf([&] { LoadRecord(call, image.SlotAddress(2)); }), 111);  // nothing there
  // Slots start at 1536 and are 25 bytes apart: 1537 is off that grid, and 512 on the next line
  // lies below the first slot.
  EXPECT_EQ(ErrorOf([&] { LoadRecord(call, image.SlotAddress(0) + 1); }), 114);
  EXPECT_EQ(ErrorOf([&] { LoadRecord(call, 512); }), 114);
  open.handle().separator = -1;
  // An intact record must still load after four failures on the same handle and call.
  EXPECT_EQ(LoadRecord(call, image.SlotAddress(0)), 0);
  EXPECT_EQ(LoadedText(open.file()), "hello");
}

// A fixed-record handle whose separator is a byte (0 included) gets the
// whole slot.
TEST(LoadRecord, FixedRecordWithSeparatorHandsOnTheWholeSlot) {
  TempDir dir;
  FileImage image(LoadSpec(false));
  image.PutSlot(0, Rec("AB", "hello"));
  image.Write(dir.File("sep"));
  OpenFile open(dir.File("sep"));
  EXPECT_EQ(open.handle().separator, 0);
  EngineCall call(open.file(), open.handle());
  EXPECT_EQ(LoadRecord(call, image.SlotAddress(0)), 0);
  EXPECT_EQ(open.file().loadedLength, kRl);
  // The stored length is 5, yet all 20 data bytes are handed on, the last 15 of them zero.
  EXPECT_EQ(LoadedText(open.file()), "hello" + std::string(kRl - 5, '\0'));
}

TEST(LoadRecord, MapBasedChecks) {
  struct MapCase {
    const char* name;
    std::function<void(FileImage&)> damage;  // applied after slot 1 = Rec("AB", "hello")
    uint32_t address;
    int result;
  };
  // A block has a 6-byte header, the 2-byte count of free bytes, then 2 bytes per slot, so slot
  // 1's offset is at byte 8.
  const uint32_t slot1 = kRecordBlock + 6 + 2;  // byte of slot 1's offset
  // Slot offsets count from byte 6 of the block. The 10-byte record lies at byte 1014, offset
  // 1008, so its status byte is at 1024 - 10 and its length field 3 bytes later. Offset 1018
  // passes the range check but leaves no byte to read, hence 111; 1019 already fails the range
  // check with 113.
  const MapCase cases[] = {
      {"a record", [](FileImage&) {}, kRecordBlock | 1, 0},
      {"slot 0", [](FileImage&) {}, kRecordBlock, 11},
      {"a slot beyond the slot count", [](FileImage&) {}, kRecordBlock | 3, 11},
      {"an empty slot", [](FileImage&) {}, kRecordBlock | 2, 11},
      {"a block that is no record block",
       [](FileImage& f) { f.PutKeyBlock(kRecordBlock + 1024, 2, {Entry{0, EndValue(2)}}); }, (kRecordBlock + 1024) | 1, 11},
      {"a negative offset", [&](FileImage& f) { f.PutHalf(slot1, 0x8000); }, kRecordBlock | 1, 113},
      {"an offset beyond B - 6", [&](FileImage& f) { f.PutHalf(slot1, 1019); }, kRecordBlock | 1, 113},
      {"an offset at B - 6", [&](FileImage& f) { f.PutHalf(slot1, 1018); }, kRecordBlock | 1, 111},
      {"a record running past the block",
       [&](FileImage& f) {
         // Offset 1010 puts the record at byte 1016, with 8 bytes left in the block. The image
         // needs 5 + 10 = 15, so 7 of them fall outside.
         f.PutHalf(slot1, 1024 - 6 - 8);
         f.Put(kRecordBlock + 1024 - 8, Rec("AB", "hello-long"));
       },
       kRecordBlock | 1, 111},
      {"a stored size beyond P",
       [&](FileImage& f) { f.PutHalf(kRecordBlock + 1024 - 10 + kK + 1, kRl + 1); }, kRecordBlock | 1, 108},
      {"a status beyond K", [&](FileImage& f) { f.PutByte(kRecordBlock + 1024 - 10, 3); }, kRecordBlock | 1, 112},
      {"bit 15 without long records",
       [&](FileImage& f) { f.PutHalf(kRecordBlock + 1024 - 10 + kK + 1, 0x8005); }, kRecordBlock | 1, 108},
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FileImage image(LoadSpec(true));
    // The empty second entry makes the slot count 2, so slot 2 tests an empty slot and slot 3 one
    // beyond the count.
    image.PutRecordBlock(kRecordBlock, {Rec("AB", "hello"), {}});
    c.damage(image);
    image.Write(dir.File("map"));
    OpenFile open(dir.File("map"));
    EngineCall call(open.file(), open.handle());
    EXPECT_EQ(LoadOutcome(call, c.address), c.result);
    if (c.result == 0) {
      EXPECT_EQ(LoadedText(open.file()), "hello");
      EXPECT_EQ(open.file().loadedImage[1], 'A');
      EXPECT_EQ(open.file().candidateBlock, kRecordBlock);  // it has room
    } else {
      EXPECT_EQ(open.file().loadedImage, nullptr);
    }
    // No record lock stays behind a plain load.
    EXPECT_EQ(open.handle().lockLength, 0);
  }
}

// The image already loaded is not read again within a call; a piece read
// afresh is.
TEST(LoadRecord, LoadedRecordIsNotReadAgain) {
  TempDir dir;
  FileImage image(LoadSpec(false));
  image.PutSlot(0, Rec("AB", "first"));
  image.Write(dir.File("cache"));
  OpenFile open(dir.File("cache"));
  EngineCall call(open.file(), open.handle());
  ASSERT_EQ(LoadRecord(call, image.SlotAddress(0)), 0);
  Bytes changed = Rec("AB", "other");
  // Writes straight to the descriptor, behind the engine's back, so the file and the loaded image
  // now differ. Both texts have 5 characters, which leaves the data as the only difference.
  ASSERT_EQ(::pwrite(open.file().descriptor, changed.data(), changed.size(), image.SlotAddress(0)),
            ssize_t(changed.size()));
  ASSERT_EQ(LoadRecord(call, image.SlotAddress(0)), 0);
  EXPECT_EQ(LoadedText(open.file()).substr(0, 5), "first");
  // The third argument forces a fresh read even though the address is the one already loaded.
  ASSERT_EQ(LoadRecord(call, image.SlotAddress(0), true), 0);
  EXPECT_EQ(LoadedText(open.file()).substr(0, 5), "other");
}

// Another handle's lock makes a plain load fail with 0; a load without lock
// tests nothing. Both layouts.
TEST(LoadRecord, AnotherHandlesLockIsBusy) {
  for (bool mapBased : {false, true}) {
    SCOPED_TRACE(mapBased ? "map-based" : "fixed");
    TempDir dir;
    FileImage image(LoadSpec(mapBased));
    uint32_t address = image.SlotAddress(0);
    if (mapBased) {
      image.PutRecordBlock(kRecordBlock, {Rec("AB", "hello")});
      address = kRecordBlock | 1;
    } else {
      image.PutSlot(0, Rec("AB", "hello"));
    }
    image.Write(dir.File("busy"));
    OpenFile open(dir.File("busy"));
    store::Channel& other = open.AddHandle(1);
    {
      EngineCall lockCall(open.file(), other);
      // The read-and-lock verb makes the load keep its lock. The lock belongs to the handle, so it
      // outlives lockCall at the end of this scope.
      lockCall.verb = kVerbReadLock;
      lockCall.options.lockOptions = 2;
      ASSERT_EQ(LoadRecord(lockCall, address), 0);
      EXPECT_NE(other.lockLength, 0);
    }
    EngineCall call(open.file(), open.handle());
    StartOperation(call);  // a call of its own
    // The 0 here is a raised error number, not LoadRecord's return value for success, so ErrorOf
    // is asked directly instead of LoadOutcome.
    EXPECT_EQ(ErrorOf([&] { LoadRecord(call, address); }), 0);
    call.options.lockOptions = 1;
    EXPECT_EQ(LoadRecord(call, address), 0);
    EXPECT_EQ(LoadedText(open.file()).substr(0, 5), "hello");
  }
}

TEST(LoadRecord, KeysOnlyFileHasNoImage) {
  TempDir dir;
  FileSpec spec = LoadSpec(false);
  spec.recordLength = 0;
  FileImage image(spec);
  image.Write(dir.File("keys"));
  OpenFile open(dir.File("keys"));
  // Only the prefix remains: 1 status byte, 2 key bytes and 2 length bytes.
  EXPECT_EQ(open.file().storedRecordSize, 5);
  EngineCall call(open.file(), open.handle());
  call.verb = kVerbReadLock;
  EXPECT_EQ(LoadRecord(call, 0), 0);
  EXPECT_EQ(open.file().loadedLength, 0);
  EXPECT_EQ(open.handle().lockLength, -1);  // a lock with nothing to release
}

// ---- long records -------------------------------------------------------

constexpr int kLongRl = 10;
constexpr uint32_t kMain = kRecordBlock | 1;

// Main record (RL bytes) in block 1536 slot 1, its pieces (RL and RL / 2
// bytes, status bit 7 set) in block 2560 slots 2 and 1: the chain does not
// follow storage order. `last` is where the last piece continues (0: it ends).
void PutLongRecord(FileImage& image, uint32_t last = 0) {
  const uint32_t second = 2560 | 2, third = 2560 | 1;
  Bytes piece2 = Image({}, Text("ABCDEFGHIJ"), 0), piece3 = Image({}, Text("klmno"), 0);
  piece2[0] = 0x80;
  piece3[0] = 0x80;
  image.PutRecordBlock(kRecordBlock, {image.Stored(Image({}, Text("0123456789"), 0), second)});
  // List order gives the slot numbers: the last piece becomes slot 1 and the middle one slot 2,
  // matching the addresses above.
  image.PutRecordBlock(2560, {image.Stored(piece3, last), image.Stored(piece2, third)});
}

TEST(LongRecord, PiecesAreJoinedInOrder) {
  TempDir dir;
  FileImage image(LongSpec());
  PutLongRecord(image);
  image.Write(dir.File("long"));
  OpenFile open(dir.File("long"));
  EngineCall call(open.file(), open.handle());
  call.keys().foundRecord = kMain;
  call.keys().currentRecord = kMain;
  ASSERT_EQ(LoadRecord(call, kMain), 0);
  // Loading the main record only notes where the first piece is; AssembleLongRecord follows the
  // chain from there.
  EXPECT_EQ(open.file().continuation, 2560u | 2);
  EXPECT_EQ(open.file().loadedLength, kLongRl);
  const RecordData joined = AssembleLongRecord(call);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(joined.data), size_t(joined.length)),
            "0123456789ABCDEFGHIJklmno");
  // The main record is the image loaded again, and no lock is left.
  EXPECT_EQ(open.file().loadedAddress, kMain);
  EXPECT_EQ(open.handle().lockLength, 0);
  EXPECT_EQ(call.keys().foundRecord, kMain);
}

TEST(LongRecord, ReadAndLockKeepsOnlyTheMainRecordLocked) {
  TempDir dir;
  FileImage image(LongSpec());
  PutLongRecord(image);
  image.Write(dir.File("long"));
  OpenFile open(dir.File("long"));
  EngineCall call(open.file(), open.handle());
  call.verb = kVerbReadLock;
  call.options.lockOptions = 2;
  call.keys().foundRecord = kMain;
  ASSERT_EQ(LoadRecord(call, kMain), 0);
  EXPECT_EQ(AssembleLongRecord(call).length, 25);
  // Reading the pieces must not cost the handle its lock on the main record.
  EXPECT_EQ(open.handle().lockAddress, kMain);
  EXPECT_EQ(open.handle().lockLength, 1);
  // The pieces are free for another handle.
  store::Channel& other = open.AddHandle(1);
  EngineCall second(open.file(), other);
  StartOperation(second);
  // A plain load fails on a record locked by another handle, so it serves as the probe: the piece
  // loads, the main record raises 0. Passing true rules out an answer from an image already in
  // memory.
  EXPECT_EQ(LoadRecord(second, 2560 | 1, true), 0);
  EXPECT_EQ(ErrorOf([&] { LoadRecord(second, kMain, true); }), 0);
}

TEST(LongRecord, BadChainsGiveErrorNumbers) {
  struct ChainCase {
    const char* name;
    uint32_t last;
    int error;
  };
  // The block at 2560 has two slots, so slot 7 is beyond its table. LoadRecord returns 11 for such
  // an address, but in the middle of a chain the 11 is raised as an error.
  const ChainCase cases[] = {
      {"back to an earlier piece", 2560 | 2, 108},
      {"back to the main record", kMain, 108},
      {"to an empty slot", 2560 | 7, 11},
      {"to slot 0", 2560, 11},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FileImage image(LongSpec());
    PutLongRecord(image, c.last);
    image.Write(dir.File("loop"));
    OpenFile open(dir.File("loop"));
    EngineCall call(open.file(), open.handle());
    call.keys().foundRecord = kMain;
    call.keys().currentRecord = kMain;
    // The damage sits in the last piece's link, so the main record itself loads and only the
    // joining fails.
    ASSERT_EQ(LoadRecord(call, kMain), 0);
    EXPECT_EQ(ErrorOf([&] { AssembleLongRecord(call); }), c.error);
    EXPECT_EQ(open.handle().lockLength, 0);
    EXPECT_EQ(call.keys().foundRecord, kMain);
  }
}

// ---- record numbers ------------------------------------------------------

TEST(RecordAddress, NumbersAndAddressesBothLayouts) {
  store::FileControl fixed;
  fixed.blockSize = 1024;
  fixed.storedRecordSize = 103;  // RL 100, K 0
  // 512 + 1024 + 3 * 103 = 1845: numbers count from 0 at the first slot after the first block.
  EXPECT_EQ(AddressOfRecordNumber(fixed, 3), 1845u);
  EXPECT_EQ(RecordNumberOf(fixed, 1845), 3);
  // The product is about 221 billion, so the address has to be computed and returned in 64 bits.
  EXPECT_EQ(AddressOfRecordNumber(fixed, 0x7FFFFFFF), 512u + 1024u + 103ull * 0x7FFFFFFF);
  store::FileControl map;
  map.fileFlags = 0x01;
  map.blockSize = 1024;
  // In a map-based file the number is the address less 512: 0x1203 is 4611, and 4611 - 512 = 4099,
  // which is slot 3 of the block at 512 + 4 * 1024.
  EXPECT_EQ(RecordNumberOf(map, 0x00001203), 4099);
  EXPECT_EQ(AddressOfRecordNumber(map, 4099), 0x00001203u);
}

}  // namespace
}  // namespace velk::keyed
