// Storing and freeing record images: fixed-record slots and the deleted-record
// chain, record blocks with the candidate block and the space-map scan,
// rewrites in place, shifted and moved, long records in continuation pieces,
// and damaged chains and slot tables. Files are made by the creation code or
// byte by byte; after each step key 0 (data bytes 0..3) is rewritten as one
// leaf over the records the test knows of, and the verifier checks the file.
#include "keyed/record_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "keyed/engine_call.h"
#include "verify/file_verifier.h"
#include "keyed/read_fixtures.h"
#include "keyed/record_image.h"
#include "keyed/record_load.h"
#include "platform/platform.h"
#include "store/block_allocation.h"
#include "store/block_cache.h"
#include "base/coding.h"
#include "store/create_test_support.h"
#include "store/file_header.h"
#include "store/os_locks.h"
#include "store/record_locks.h"
#include "store/update_protocol.h"

namespace velk::keyed {
namespace {

using namespace velk::keyed::testing;  // NOLINT: the fixtures' builders
namespace kh = store::keyed_header;

constexpr int kKeySize = 4;  // key 0: data bytes 0..3

uint32_t Be32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint32_t Be16(const Bytes& b, size_t at) { return uint32_t(b[at]) << 8 | b[at + 1]; }

// Record data: the 4-byte key, then `fill` up to `length` bytes.
Bytes Data(const std::string& key, size_t length, char fill = '.') {
  Bytes d(std::max(length, key.size()), uint8_t(fill));
  std::copy(key.begin(), key.end(), d.begin());
  return d;
}
// "p" and n as three digits: a 4-byte key.
std::string Key(char prefix, int n) {
  std::string k(1, prefix);
  k += char('0' + n / 100 % 10);
  k += char('0' + n / 10 % 10);
  k += char('0' + n % 10);
  return k;
}
std::string KeyOf(const Bytes& data) { return std::string(data.begin(), data.begin() + kKeySize); }

Bytes DiskBytes(const std::string& path, uint64_t at, size_t n) {
  const int fd = platform::OpenFile(path.c_str(), platform::Access::kReadOnly, platform::Share::kFull);
  Bytes b(n, 0);
  if (fd >= 0) {
    b.resize(size_t(std::max<int64_t>(platform::ReadAt(fd, b.data(), n, at), 0)));
    platform::CloseFile(fd);
  }
  return b;
}

// Key 0 only, data bytes 0..3, no outside key: one segment item (key,
// field, offset, length), then the end item.
Bytes Key0Items() { return Bytes{0x00, 0x00, 0x00, uint8_t(kKeySize), 0xFF}; }

store::CreateParameters Parameters(bool mapBased, int recordLength, uint8_t fillPercent = 20,
                                   uint8_t extraFlags = 0) {
  store::CreateParameters p = store::testing::KeyedParameters({kKeySize}, 0, recordLength, mapBased, 1);
  p.fillPercent = fillPercent;
  p.extraFlags = extraFlags;
  return p;
}

void CreateOnDisk(const store::CreateParameters& p, const std::string& path) {
  auto file = store::testing::CreateKeyedOrIndexed(p, path);
  store::CloseCreatedFile(*file);
}

// Whether data read back is `data`: a fixed-record file hands on the whole
// slot (RL bytes, zero after the stored length).
bool Holds(const Bytes& read, const Bytes& data) {
  if (read.size() < data.size() || !std::equal(data.begin(), data.end(), read.begin())) return false;
  return std::all_of(read.begin() + long(data.size()), read.end(), [](uint8_t v) { return v == 0; });
}

// An open test file and the records the test has stored in it.
class StoreFile {
 public:
  struct Record {
    uint32_t address = 0;
    Bytes data;  // all of it, pieces included
  };

  explicit StoreFile(const std::string& path) : path_(path), open_(path) {}

  store::FileControl& file() { return open_.file(); }
  store::Channel& channel() { return open_.handle(0); }
  const std::map<std::string, Record>& records() const { return records_; }
  uint32_t AddressOf(const std::string& key) { return records_.at(key).address; }
  uint32_t Header(size_t offset) { return GetU32(file().header.data() + offset); }

  // One update as an update call makes it: header lock, the work, the end
  // of the call (blocks and header written, lock released), also on failure.
  template <class F>
  void Update(F body) {
    store::BeginUpdate(file());
    try {
      body();
    } catch (...) {
      try {
        store::EndCall(file());
      } catch (...) {
      }
      throw;
    }
    store::EndCall(file());
  }
  template <class F>
  int UpdateError(F body) {
    return ErrorOf([&] { Update(body); });
  }

  uint32_t StoreImage(const Bytes& data, uint32_t continuation = 0) {
    const Bytes image = Image({}, data, 0);
    file().continuation = continuation;
    const uint32_t a = IsMapBased(file()) ? StoreNewMapped(file(), channel(), image.data())
                                          : StoreNewFixed(file(), channel(), image.data());
    file().continuation = 0;
    return a;
  }

  // Stores a new record (counted, as the writer counts it).
  uint32_t Insert(const Bytes& data) {
    uint32_t a = 0;
    Update([&] {
      a = StoreImage(data);
      CountRecord(+1);
    });
    records_[KeyOf(data)] = {a, data};
    return a;
  }

  // A long record: `data` beyond RL goes into pieces.
  uint32_t InsertLong(const Bytes& data) {
    const size_t rl = size_t(file().recordLength);
    uint32_t a = 0;
    Update([&] {
      const Bytes main(data.begin(), data.begin() + long(std::min(rl, data.size())));
      channel().recordCopy.assign(channel().recordCopy.size(), 0);
      const uint32_t first = data.size() > rl ? StorePieces(file(), channel(), data.data() + rl, data.size() - rl) : 0;
      EXPECT_EQ(file().continuation, first);
      a = StoreImage(main, first);
      CountRecord(+1);
    });
    records_[KeyOf(data)] = {a, data};
    return a;
  }

  uint32_t Rewrite(const Bytes& data) {
    Record& r = records_.at(KeyOf(data));
    const Bytes image = Image({}, data, 0);
    Update([&] { r.address = RewriteRecord(file(), channel(), r.address, image.data()); });
    r.data = data;
    return r.address;
  }

  void Remove(const std::string& key) {
    const uint32_t a = records_.at(key).address;
    Update([&] { FreeRecord(file(), channel(), a, true); });
    records_.erase(key);
  }

  // The data of the record at `address`, all pieces joined.
  Bytes Read(uint32_t address) {
    Bytes out;
    Update([&] {
      EngineCall call(file(), channel());
      if (int r = LoadRecord(call, address); r != 0) RaiseError(r);
      call.keys().foundRecord = address;
      const RecordData d = AssembleLongRecord(call);
      out.assign(d.data, d.data + d.length);
    });
    return out;
  }

  // Rewrites key 0 as one root leaf over the records, the end entry last.
  void Index() {
    Update([&] {
      uint32_t root = Header(kh::kKeyRoots);
      if (records_.empty()) {
        // An empty tree has no root.
        if (root != 0) store::ReleaseBlock(file(), store::ReadBlock(file(), root, store::kBlockKey));
        PutU32(file().header.data() + kh::kKeyRoots, 0);
        file().headerDirty = true;
        return;
      }
      if (root == 0) root = store::AllocateBlock(file(), store::kBlockKey).address;
      store::BlockBuffer& b = store::ReadBlock(file(), root, store::kBlockKey);
      std::fill(b.data.begin() + store::kBlockHeaderSize, b.data.end(), 0);
      size_t at = store::kBlockHeaderSize;
      auto put = [&](uint32_t pointer, const Bytes& value) {
        PutU32(b.data.data() + at, pointer);
        std::copy(value.begin(), value.end(), b.data.begin() + long(at) + 4);
        at += 4 + value.size();
      };
      for (const auto& [key, r] : records_) put(uint32_t(-int64_t(r.address)), Value(kKeySize, Bytes(key.begin(), key.end())));
      put(0, EndValue(kKeySize));
      b.entryCount = uint16_t(records_.size() + 1);
      b.data[4] = 0;
      b.data[5] = uint8_t(b.entryCount);
      b.dirty = true;
      file().blocksDirty = true;
      PutU32(file().header.data() + kh::kKeyRoots, root);
      file().headerDirty = true;
    });
  }

  // Every record reads back as stored, the header counts them, and the
  // verifier finds nothing wrong.
  void ExpectSound() {
    for (const auto& [key, r] : records_) EXPECT_TRUE(Holds(Read(r.address), r.data)) << "record " << key;
    EXPECT_EQ(int32_t(Header(kh::kRecordCount)), int32_t(records_.size()));
    Index();
    const VerifyReport report = VerifyKeyedFile(path_);
    std::string text;
    for (const std::string& p : report.problems) text += p + "\n";
    EXPECT_TRUE(report.ok) << text;
  }

  // Test bookkeeping for records the test placed by hand.
  void Know(const Bytes& data, uint32_t address) { records_[KeyOf(data)] = {address, data}; }
  void Forget(const std::string& key) { records_.erase(key); }
  void CountRecord(int delta) {
    uint8_t* count = file().header.data() + kh::kRecordCount;
    PutU32(count, uint32_t(GetS32(count) + delta));
    file().recordCount += delta;
    file().headerDirty = true;
  }

 private:
  std::string path_;
  OpenFile open_;
  std::map<std::string, Record> records_;
};

// ---- Fixed-record layout --------------------------------------------------

// B = 1 KB and RL 125, so P = 128 and the slots at 0x1000 and 0x2000 are
// slots 20 and 52. Slots 0..55 hold records "k000".."k055"; key 0's root
// leaf follows them at 0x2200, the end of slot 55.
constexpr uint32_t kSlot20 = 0x1000, kSlot52 = 0x2000;

struct FixedFixture {
  std::string path;
  FileImage image{[] {
    FileSpec spec;
    spec.recordLength = 125;
    spec.keyItems = Key0Items();
    return spec;
  }()};
  std::vector<Bytes> data;

  explicit FixedFixture(const std::string& p) : path(p) {
    for (int n = 0; n <= 55; ++n) {
      const std::string key = Key('k', n);
      data.push_back(Data(key, 40));
      image.PutSlot(uint32_t(n), Image({}, data.back(), 0));
    }
    const uint32_t root = image.SlotAddress(56);
    image.PutKeyBlock(root, kKeySize, {{0, EndValue(kKeySize)}});
    image.SetRoot(0, root);
    image.SetRecordCount(56);
  }
  void Write() { image.Write(path); }
  void KnowAll(StoreFile& f) {
    for (size_t n = 0; n < data.size(); ++n) f.Know(data[n], image.SlotAddress(uint32_t(n)));
  }
};

TEST(FixedRecordStore, FreedSlotsComeBackLastFreedFirst) {
  TempDir dir;
  FixedFixture fixture(dir.File("fixed"));
  ASSERT_EQ(fixture.image.SlotAddress(20), kSlot20);
  ASSERT_EQ(fixture.image.SlotAddress(52), kSlot52);
  fixture.Write();
  StoreFile f(fixture.path);
  fixture.KnowAll(f);
  f.ExpectSound();
  const uint32_t end = f.Header(kh::kEndOfFile);

  f.Remove("k020");
  f.Remove("k052");
  EXPECT_EQ(f.Header(kh::kSpaceChain), kSlot52);
  EXPECT_EQ(DiskBytes(fixture.path, kSlot52, 5), (Bytes{0xFF, 0xFF, 0xFF, 0xF0, 0x00}));
  EXPECT_EQ(DiskBytes(fixture.path, kSlot20, 5), (Bytes{0xFF, 0, 0, 0, 0}));
  f.ExpectSound();

  EXPECT_EQ(f.Insert(Data("new1", 100)), kSlot52);
  EXPECT_EQ(f.Header(kh::kSpaceChain), kSlot20);
  EXPECT_EQ(f.Insert(Data("new2", 125)), kSlot20);
  EXPECT_EQ(f.Header(kh::kSpaceChain), 0u);
  EXPECT_EQ(f.Header(kh::kEndOfFile), end) << "reused slots do not grow the file";
  f.ExpectSound();

  // With the chain empty the next record goes to the end of the file, on
  // the grid after the key block.
  const uint32_t first = 512 + 1024;
  const uint32_t at = f.Insert(Data("new3", 1));
  EXPECT_GE(at, end);
  EXPECT_EQ((at - first) % 128, 0u);
  EXPECT_LT(at - end, 128u);
  EXPECT_EQ(f.Header(kh::kEndOfFile), at + 128);
  f.ExpectSound();
}

TEST(FixedRecordStore, ARewriteReplacesTheWholeSlot) {
  TempDir dir;
  FixedFixture fixture(dir.File("fixed"));
  fixture.Write();
  StoreFile f(fixture.path);
  fixture.KnowAll(f);
  const uint32_t a = f.AddressOf("k007");
  EXPECT_EQ(f.Rewrite(Data("k007", 125, 'x')), a);
  EXPECT_EQ(f.Rewrite(Data("k007", 4, 'y')), a);
  // The slot holds the short image and zeros after it, nothing of the old one.
  const Bytes slot = DiskBytes(fixture.path, a, 128);
  EXPECT_EQ(Be16(slot, 1), 4u);
  EXPECT_TRUE(std::all_of(slot.begin() + 7, slot.end(), [](uint8_t v) { return v == 0; }));
  f.ExpectSound();
}

// A created file with one initial block (taken by key 0's root after the
// first record). RL 100, so
// P = 103 and slot n lies at 1536 + 103 n. The first record takes the first
// slot; before the second, with the free chain empty, a block is grown at the
// next 512-byte boundary (2048: the gap before it becomes the freed slots
// 1639, 1742 and 1845) and put on the free chain, and the record follows it;
// the next records use the freed slots, newest first, then the file's end.
TEST(FixedRecordStore, NewRecordsOfACreatedFileGrowItOnTheGrid) {
  TempDir dir;
  const std::string path = dir.File("created");
  CreateOnDisk(Parameters(false, 100), path);
  StoreFile f(path);
  ASSERT_EQ(f.Header(kh::kEndOfFile), 1536u);
  ASSERT_EQ(f.Header(kh::kFreeChain), 512u);
  EXPECT_EQ(f.Insert(Data("r000", 10)), 1536u);
  EXPECT_EQ(f.Header(kh::kEndOfFile), 1639u);
  f.Index();  // key 0's root leaf takes the block at 512
  ASSERT_EQ(f.Header(kh::kFreeChain), 0u);
  EXPECT_EQ(f.Insert(Data("r001", 20)), 1536u + 15 * 103) << "the first slot after the block at 2048";
  EXPECT_EQ(f.Header(kh::kFreeChain), 2048u);
  EXPECT_EQ(f.Header(kh::kSpaceChain), 1845u);
  EXPECT_EQ(f.Header(kh::kEndOfFile), 1536u + 16 * 103);
  f.ExpectSound();
  EXPECT_EQ(f.Insert(Data("r002", 30)), 1845u);
  EXPECT_EQ(f.Insert(Data("r003", 40)), 1742u);
  EXPECT_EQ(f.Insert(Data("r004", 50)), 1639u);
  EXPECT_EQ(f.Header(kh::kSpaceChain), 0u);
  EXPECT_EQ(f.Insert(Data("r005", 100)), 1536u + 16 * 103);
  EXPECT_EQ(f.Header(kh::kFreeChain), 2048u) << "the block is kept for the key tree";
  f.ExpectSound();
}

TEST(FixedRecordStore, DamagedDeletedRecordChainsAreError109) {
  struct Case {
    const char* what;
    std::function<void(FileImage&)> damage;
    uint32_t head;
  };
  const std::vector<Case> cases = {
      {"head not freed", [](FileImage&) {}, kSlot20},
      {"positive link", [](FileImage& i) { i.Put(kSlot20, Bytes{0xFF, 0, 0, 0x10, 0}); }, kSlot20},
      {"head off the grid", [](FileImage&) {}, kSlot20 + 1},
      {"head inside the first block", [](FileImage&) {}, 1024},
      {"head beyond the end of the file", [](FileImage&) {}, 0x00100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    FixedFixture fixture(dir.File("fixed"));
    c.damage(fixture.image);
    fixture.image.PutWord(kh::kSpaceChain, c.head);
    fixture.Write();
    StoreFile f(fixture.path);
    const uint32_t end = f.Header(kh::kEndOfFile);
    EXPECT_EQ(f.UpdateError([&] { f.StoreImage(Data("zzzz", 5)); }), kErrDeletedChain);
    EXPECT_EQ(f.Header(kh::kEndOfFile), end);
    EXPECT_EQ(f.Header(kh::kSpaceChain), c.head) << "the chain is left as it was";
  }
}

TEST(FixedRecordStore, ShortChainHeadAndFullFile) {
  TempDir dir;
  {
    // EndOfFile claims a slot that the file's bytes end in.
    FixedFixture fixture(dir.File("short"));
    fixture.image.Truncate(fixture.image.SlotAddress(52) + 3);
    fixture.image.PutWord(kh::kSpaceChain, kSlot52);
    fixture.image.Write(fixture.path, fixture.image.SlotAddress(56));
    StoreFile f(fixture.path);
    EXPECT_EQ(f.UpdateError([&] { f.StoreImage(Data("zzzz", 5)); }), kErrDeletedChain);
  }
  {
    FixedFixture fixture(dir.File("full"));
    fixture.Write();
    StoreFile f(fixture.path);
    f.Update([&] {
      PutU32(f.file().header.data() + kh::kEndOfFile, store::kFixedFileLimit - 100);
      f.file().headerDirty = true;
    });
    EXPECT_EQ(f.UpdateError([&] { f.StoreImage(Data("zzzz", 5)); }), kErrDiscFull);
  }
}

// A freed slot that another handle holds locked cannot be written: the store
// fails with error 0 and the slot stays at the head of the chain.
TEST(FixedRecordStore, ALockedFreedSlotStaysOnTheChain) {
  TempDir dir;
  FixedFixture fixture(dir.File("fixed"));
  fixture.Write();
  StoreFile f(fixture.path);
  fixture.KnowAll(f);
  f.Remove("k020");
  store::Channel& other = store::ChannelTable()[1];
  other = store::Channel{};
  other.handle = 1001;
  other.file = &f.file();
  ++f.file().handleCount;  // as the open counts every handle of the file
  f.Update([&] { store::LockRecord(f.file(), other, kSlot20); });
  EXPECT_EQ(f.UpdateError([&] { f.StoreImage(Data("new1", 10)); }), kErrBusy);
  EXPECT_EQ(f.Header(kh::kSpaceChain), kSlot20);
  f.Update([&] { store::UnlockRecord(f.file(), other); });
  other = store::Channel{};
  --f.file().handleCount;
  EXPECT_EQ(f.Insert(Data("new1", 10)), kSlot20);
  f.ExpectSound();
}

TEST(FixedRecordStore, AddressesOffTheGridAreRefused) {
  TempDir dir;
  FixedFixture fixture(dir.File("fixed"));
  fixture.Write();
  StoreFile f(fixture.path);
  const Bytes image = Image({}, Data("k001", 5), 0);
  for (uint32_t a : {kSlot20 + 1, 1024u, 0u, 0x00100000u}) {
    SCOPED_TRACE(a);
    EXPECT_EQ(f.UpdateError([&] { FreeFixedSlot(f.file(), f.channel(), a); }), kErrPhysicalAddress);
    EXPECT_EQ(f.UpdateError([&] { RewriteRecord(f.file(), f.channel(), a, image.data()); }), kErrPhysicalAddress);
  }
  EXPECT_EQ(f.Header(kh::kSpaceChain), 0u);
}

// Long data needs a continuation address after the record, which a
// fixed-record slot has no room for: refused like a record that is too long.
TEST(FixedRecordStore, LongDataIsRefused) {
  TempDir dir;
  FixedFixture fixture(dir.File("fixed"));
  fixture.Write();
  StoreFile f(fixture.path);
  f.file().extraFlags |= kExtraLongRecords;
  const Bytes rest(300, 'x');
  EXPECT_EQ(f.UpdateError([&] { StorePieces(f.file(), f.channel(), rest.data(), rest.size()); }), kErrEndOfRecord);
}

// ---- Map-based layout ------------------------------------------------------

constexpr uint32_t kMap = 512, kBlock1 = 512 + 1024, kBlock2 = 512 + 2 * 1024;

uint8_t MapEntry(const std::string& path, uint32_t block) {
  return DiskBytes(path, kMap + 6 + (block - 512) / 1024, 1).at(0);
}

struct SlotTable {
  uint8_t type = 0;
  unsigned count = 0;
  unsigned free = 0;
  std::vector<unsigned> offsets;  // slot 1 first
};
SlotTable TableOf(const std::string& path, uint32_t block) {
  const Bytes b = DiskBytes(path, block, 1024);
  SlotTable t;
  t.type = b[0];
  t.count = b[5];
  t.free = Be16(b, 6);
  for (unsigned s = 1; s <= t.count; ++s) t.offsets.push_back(Be16(b, 6 + 2 * s));
  return t;
}

TEST(MappedRecordStore, TheFirstRecordOpensARecordBlock) {
  TempDir dir;
  const std::string path = dir.File("mapped");
  CreateOnDisk(Parameters(true, 100), path);
  StoreFile f(path);
  // A 100-byte image: 3 bytes of prefix and 97 of data.
  const uint32_t a = f.Insert(Data("a000", 97));
  EXPECT_EQ(a, kBlock1 | 1);
  const SlotTable t = TableOf(path, kBlock1);
  EXPECT_EQ(t.type, 0x80);
  EXPECT_EQ(t.count, 1u);
  EXPECT_EQ(t.offsets, std::vector<unsigned>{918});
  EXPECT_EQ(t.free, 914u);
  EXPECT_EQ(MapEntry(path, kBlock1), 0x80);
  EXPECT_EQ(f.file().candidateBlock, kBlock1);
  EXPECT_EQ(f.Header(kh::kEndOfFile), kBlock2);
  f.ExpectSound();
}

// FillPercent 20: a block lacks room below 203 free bytes. Records of 103
// stored bytes (+2 for the slot): 8 fit with 176 left, so the eighth marks
// the block full and the ninth opens the next block.
TEST(MappedRecordStore, AFullBlockIsMarkedAndTheNextRecordOpensAnother) {
  TempDir dir;
  const std::string path = dir.File("mapped");
  CreateOnDisk(Parameters(true, 100), path);
  StoreFile f(path);
  ASSERT_EQ(f.file().fillThreshold, 203);
  for (int n = 0; n < 9; ++n) {
      const std::string key = Key('b', n);
    const uint32_t a = f.Insert(Data(key, 100));
    if (n < 7) {
      EXPECT_EQ(a, kBlock1 | uint32_t(n + 1));
      EXPECT_EQ(MapEntry(path, kBlock1), 0x80);
      EXPECT_EQ(f.file().candidateBlock, kBlock1);
    } else if (n == 7) {
      EXPECT_EQ(a, kBlock1 | 8);
      EXPECT_EQ(TableOf(path, kBlock1).free, 1016u - 8 * 105);
      EXPECT_EQ(MapEntry(path, kBlock1), 0x81);
      EXPECT_EQ(f.file().candidateBlock, 0u);
    } else {
      EXPECT_EQ(a, kBlock2 | 1);
      EXPECT_EQ(MapEntry(path, kBlock2), 0x80);
      EXPECT_EQ(f.file().candidateBlock, kBlock2);
    }
  }
  f.ExpectSound();

  // Freeing one record of the full block gives it room again: map 0x80, and
  // it is the candidate for the next record, which takes the freed slot.
  f.Remove("b003");
  EXPECT_EQ(MapEntry(path, kBlock1), 0x80);
  EXPECT_EQ(f.file().candidateBlock, kBlock1);
  EXPECT_EQ(f.Insert(Data("b100", 100)), kBlock1 | 4);
  EXPECT_EQ(MapEntry(path, kBlock1), 0x81);
  f.ExpectSound();
}

TEST(MappedRecordStore, FreeingTheLastRecordOfABlockReleasesIt) {
  TempDir dir;
  const std::string path = dir.File("mapped");
  CreateOnDisk(Parameters(true, 100), path);
  StoreFile f(path);
  f.Insert(Data("c000", 30));
  f.Insert(Data("c001", 40));
  f.Insert(Data("c002", 50));
  f.Remove("c002");  // the last slot: the table shrinks
  SlotTable t = TableOf(path, kBlock1);
  EXPECT_EQ(t.count, 2u);
  EXPECT_EQ(t.free, 1016u - 2 * 2 - 33 - 43);
  f.Remove("c000");  // slot 1 empties, slot 2 stays
  t = TableOf(path, kBlock1);
  EXPECT_EQ(t.count, 2u);
  EXPECT_EQ(t.offsets[0], 0u);
  EXPECT_EQ(t.offsets[1], 1018u - 43) << "the remaining record moved to the block's end";
  f.ExpectSound();
  f.Remove("c001");
  t = TableOf(path, kBlock1);
  EXPECT_EQ(t.type, 0x00);
  EXPECT_EQ(MapEntry(path, kBlock1), 0x00);
  EXPECT_EQ(f.file().candidateBlock, 0u);
  EXPECT_EQ(f.Header(kh::kRecordCount), 0u);
  f.ExpectSound();
  // The released block is the next record block.
  EXPECT_EQ(f.Insert(Data("c100", 10)), kBlock1 | 1);
  f.ExpectSound();
}

// Three records in one block (slot 2 stored lowest); slot 2 is rewritten.
TEST(MappedRecordStore, RewritesInPlaceShiftedAndMoved) {
  TempDir dir;
  const std::string path = dir.File("mapped");
  CreateOnDisk(Parameters(true, 400, 0), path);  // no fill threshold
  StoreFile f(path);
  f.Insert(Data("d001", 100));
  f.Insert(Data("d002", 100));
  f.Insert(Data("d003", 100));
  const uint32_t a2 = f.AddressOf("d002");
  const SlotTable before = TableOf(path, kBlock1);
  ASSERT_EQ(before.offsets, (std::vector<unsigned>{915, 812, 709}));

  // Same size: in place, bytes over bytes.
  EXPECT_EQ(f.Rewrite(Data("d002", 100, 'x')), a2);
  EXPECT_EQ(TableOf(path, kBlock1).offsets, before.offsets);
  f.ExpectSound();

  // Longer and still fitting: the record below it (slot 3) moves up into
  // the old record's place and the new image goes below it; the address
  // stays.
  EXPECT_EQ(f.Rewrite(Data("d002", 300, 'y')), a2);
  SlotTable t = TableOf(path, kBlock1);
  EXPECT_EQ(t.offsets, (std::vector<unsigned>{915, 709 + 103 - 303, 812}));
  EXPECT_EQ(t.free, before.free - 200);
  f.ExpectSound();

  // Shorter: it is now the lowest record, so only its own space changes.
  EXPECT_EQ(f.Rewrite(Data("d002", 10, 'z')), a2);
  t = TableOf(path, kBlock1);
  EXPECT_EQ(t.offsets, (std::vector<unsigned>{915, 509 + 303 - 13, 812}));
  EXPECT_EQ(t.free, before.free + 90);
  f.ExpectSound();

  // Too long for the block's free bytes: freed here and stored anew.
  f.Insert(Data("d004", 400));
  f.Insert(Data("d005", 250));
  const unsigned free = TableOf(path, kBlock1).free;
  ASSERT_LT(free, 400u - 10);
  const uint32_t moved = f.Rewrite(Data("d002", 400, 'w'));
  EXPECT_NE(moved, a2);
  EXPECT_NE(moved & ~0xFFu, kBlock1);
  t = TableOf(path, kBlock1);
  EXPECT_EQ(t.offsets[1], 0u) << "the old slot is empty";
  EXPECT_EQ(t.free, free + 13);
  f.ExpectSound();
}

// A record that must move while the file cannot grow (every block of the
// only group in use, no segments allowed) keeps its old image: the new one is
// stored first. (The map lists blocks that were never written: the file is
// not meant for the verifier.)
TEST(MappedRecordStore, AMoveThatFindsNoRoomLeavesTheRecord) {
  TempDir dir;
  const std::string path = dir.File("full");
  FileSpec spec;
  spec.mapBased = true;
  spec.recordLength = 1000;
  spec.keyItems = Key0Items();
  FileImage image(spec);
  Bytes map(1024, 0);
  map[0] = 0xFC;
  PutBe32(map.data() + 1, kMap);
  map[6] = 0xFC;
  map[7] = 0x80;
  map[8] = 0xFE;
  for (size_t i = 3; i < 1018; ++i) map[6 + i] = 0x81;
  image.Put(kMap, map);
  const Bytes x = Data("x001", 397), y = Data("y001", 497);
  image.PutRecordBlock(kBlock1, {Image({}, x, 0), Image({}, y, 0)});
  image.PutKeyBlock(kBlock2, kKeySize, {{0, EndValue(kKeySize)}});
  image.SetRoot(0, kBlock2);
  image.SetRecordCount(2);
  const uint32_t end = kMap + 1018 * 1024;
  image.Write(path, end);
  StoreFile f(path);
  f.file().segmentSize = end;
  const Bytes before = DiskBytes(path, kBlock1, 1024);
  const Bytes bigger = Image({}, Data("x001", 597), 0);
  EXPECT_EQ(f.UpdateError([&] { RewriteRecord(f.file(), f.channel(), kBlock1 | 1, bigger.data()); }), kErrDiscFull);
  EXPECT_EQ(DiskBytes(path, kBlock1, 1024), before);
  EXPECT_TRUE(f.Read(kBlock1 | 1) == x);
  EXPECT_TRUE(f.Read(kBlock1 | 2) == y);
}

// Rewriting the candidate block's record so that the block lacks room marks
// it full; shrinking it again gives it room back.
TEST(MappedRecordStore, RewritesKeepTheSpaceMapInStep) {
  TempDir dir;
  const std::string path = dir.File("mapped");
  CreateOnDisk(Parameters(true, 900), path);  // threshold 203
  StoreFile f(path);
  f.Insert(Data("e001", 100));
  EXPECT_EQ(f.file().candidateBlock, kBlock1);
  EXPECT_EQ(f.Rewrite(Data("e001", 850)), kBlock1 | 1);
  EXPECT_EQ(MapEntry(path, kBlock1), 0x81);
  EXPECT_EQ(f.file().candidateBlock, 0u);
  f.ExpectSound();
  EXPECT_EQ(f.Rewrite(Data("e001", 20)), kBlock1 | 1);
  EXPECT_EQ(MapEntry(path, kBlock1), 0x80);
  EXPECT_EQ(f.file().candidateBlock, kBlock1);
  f.ExpectSound();
}

// Byte-built map-based file for the scan: `tight` record blocks whose free
// bytes stay above the fill threshold but cannot take a 300-byte record,
// then one block with room; all listed 0x80 in the map.
struct ScanFixture {
  std::string path;
  FileImage image{[] {
    FileSpec spec;
    spec.mapBased = true;
    spec.recordLength = 900;
    spec.keyItems = Key0Items();
    spec.fillPercent = 10;  // threshold 101
    return spec;
  }()};
  std::vector<std::pair<Bytes, uint32_t>> records;
  uint32_t roomy = 0, root = 0;

  ScanFixture(const std::string& p, int tight) : path(p) {
    Bytes map(1024, 0);
    map[0] = 0xFC;
    PutBe32(map.data() + 1, kMap);
    map[6] = 0xFC;
    uint32_t block = kBlock1;
    for (int n = 0; n <= tight; ++n, block += 1024) {
      const std::string key = Key('s', n);
      // 800 stored bytes leave 214 free; the last block's 200 leave 814.
      const Bytes data = Data(key, n < tight ? 797 : 197);
      image.PutRecordBlock(block, {Image({}, data, 0)});
      records.push_back({data, block | 1});
      map[6 + (block - 512) / 1024] = 0x80;
    }
    roomy = block - 1024;
    root = block;
    image.PutKeyBlock(root, kKeySize, {{0, EndValue(kKeySize)}});
    map[6 + (root - 512) / 1024] = 0xFE;
    image.Put(kMap, map);
    image.SetRoot(0, root);
    image.SetRecordCount(int32_t(records.size()));
    image.Write(path);
  }
};

TEST(MappedRecordStore, TheScanGivesUpAfterEightBlocksWithoutRoom) {
  for (int tight : {7, 8}) {
    SCOPED_TRACE(tight);
    TempDir dir;
    ScanFixture fixture(dir.File("scan"), tight);
    StoreFile f(fixture.path);
    for (const auto& [data, address] : fixture.records) f.Know(data, address);
    f.ExpectSound();
    f.file().candidateBlock = 0;  // reading the records made one
    const uint32_t a = f.Insert(Data("new!", 297));
    if (tight == 7) {
      EXPECT_EQ(a, fixture.roomy | 2) << "the eighth block read has room";
    } else {
      EXPECT_EQ(a, (fixture.root + 1024) | 1) << "eight misses: a new block";
      EXPECT_EQ(MapEntry(fixture.path, fixture.root + 1024), 0x80);
    }
    // A group with misses stays the first to search (the new block's map
    // entry names that group when SpaceChain was 0).
    EXPECT_EQ(f.Header(kh::kSpaceChain), tight == 7 ? 0u : kMap);
    f.ExpectSound();
  }
}

// The candidate block is tried first; without one the scan starts at the
// group SpaceChain names, and a group without a single miss moves SpaceChain
// on to the next group.
TEST(MappedRecordStore, CandidateFirstThenTheScanFromSpaceChain) {
  TempDir dir;
  ScanFixture fixture(dir.File("scan"), 3);
  StoreFile f(fixture.path);
  for (const auto& [data, address] : fixture.records) f.Know(data, address);
  // A small record fits any block: the candidate wins over the scan's first.
  f.file().candidateBlock = kBlock1 + 2 * 1024;
  EXPECT_EQ(f.Insert(Data("cand", 10)), (kBlock1 + 2 * 1024) | 2);
  // A candidate that is not a record block is passed over.
  f.file().candidateBlock = fixture.root;
  EXPECT_EQ(f.Insert(Data("scan", 10)), kBlock1 | 2);
  f.ExpectSound();
}

// A group whose map lists no record block with room produces no miss, so
// SpaceChain moves on to the next group's map, where the record goes. (Group
// 0's other blocks are listed as full record blocks and never read: the file
// is not meant for the verifier.)
TEST(MappedRecordStore, AGroupWithoutMissesMovesSpaceChainOn) {
  TempDir dir;
  const std::string path = dir.File("groups");
  FileSpec spec;
  spec.mapBased = true;
  spec.recordLength = 100;
  spec.keyItems = Key0Items();
  FileImage image(spec);
  const uint32_t map1 = kMap + 1018 * 1024, block = map1 + 1024;
  Bytes map(1024, 0);
  map[0] = 0xFC;
  PutBe32(map.data() + 1, kMap);
  map[6] = 0xFC;
  map[7] = 0xFE;
  for (size_t i = 2; i < 1018; ++i) map[6 + i] = 0x81;
  image.Put(kMap, map);
  image.PutKeyBlock(kBlock1, kKeySize, {{0, EndValue(kKeySize)}});
  image.SetRoot(0, kBlock1);
  Bytes map2(1024, 0);
  map2[0] = 0xFC;
  PutBe32(map2.data() + 1, map1);
  map2[6] = 0xFC;
  map2[7] = 0x80;
  image.Put(map1, map2);
  image.PutRecordBlock(block, {Image({}, Data("g001", 50), 0)});
  image.SetRecordCount(1);
  image.Write(path);
  StoreFile f(path);
  EXPECT_EQ(f.Insert(Data("g002", 50)), block | 2);
  EXPECT_EQ(f.Header(kh::kSpaceChain), map1);
  // The next scan starts there.
  f.file().candidateBlock = 0;
  EXPECT_EQ(f.Insert(Data("g003", 50)), block | 3);
}

// ---- Long records ----------------------------------------------------------

// RL 100: a record of 350 bytes is its main piece of 100 and three pieces
// of 100, 100 and 50, linked in order.
TEST(LongRecordStore, TwoAndAHalfRecordLengthsBecomeThreePieces) {
  TempDir dir;
  const std::string path = dir.File("long");
  CreateOnDisk(Parameters(true, 100, 20, kExtraLongRecords), path);
  StoreFile f(path);
  Bytes data = Data("L001", 350);
  for (size_t i = 4; i < data.size(); ++i) data[i] = uint8_t('a' + i % 26);
  const uint32_t main = f.InsertLong(data);

  // Follow the chain on disk: pieces are stored last first, so the first
  // piece sits in the slot after the other two.
  const Bytes block = DiskBytes(path, kBlock1, 1024);
  auto stored = [&](uint32_t address) { return size_t(6 + Be16(block, 6 + 2 * (address & 0xFF))); };
  std::vector<size_t> lengths;
  uint32_t at = main;
  for (int guard = 0; guard < 10; ++guard) {
    ASSERT_EQ(at & ~0xFFu, kBlock1);
    const size_t s = stored(at);
    const uint32_t raw = Be16(block, s + 1);
    if (at != main) {
      EXPECT_EQ(block[s], 0x80) << "a piece: status bit 7";
    }
    lengths.push_back(raw & 0x7FFF);
    if (!(raw & 0x8000)) break;
    at = Be32(block, s + 3 + (raw & 0x7FFF));
  }
  EXPECT_EQ(lengths, (std::vector<size_t>{100, 100, 100, 50}));
  EXPECT_EQ(main, kBlock1 | 4);
  EXPECT_TRUE(f.Read(main) == data);
  f.ExpectSound();

  // Freeing the record frees every piece and so the block.
  f.Remove("L001");
  EXPECT_EQ(TableOf(path, kBlock1).type, 0x00);
  f.ExpectSound();
}

// A replace of a long record frees the old pieces (the first piece named),
// stores new ones and rewrites the main record.
TEST(LongRecordStore, ReplacingTheContinuation) {
  TempDir dir;
  const std::string path = dir.File("long");
  CreateOnDisk(Parameters(true, 100, 20, kExtraLongRecords), path);
  StoreFile f(path);
  f.InsertLong(Data("L002", 350, 'a'));
  f.Insert(Data("S003", 20));
  const uint32_t main = f.AddressOf("L002");
  const Bytes next = Data("L002", 220, 'b');
  uint32_t address = 0;
  f.Update([&] {
    EngineCall call(f.file(), f.channel());
    call.verb = kVerbWrite;
    ASSERT_EQ(LoadRecord(call, main), 0);
    const uint32_t first = f.file().continuation;
    ASSERT_NE(first, 0u);
    FreeRecord(f.file(), f.channel(), first, false);
    EXPECT_EQ(f.file().continuation, 0u);
    const uint32_t pieces = StorePieces(f.file(), f.channel(), next.data() + 100, 120);
    const Bytes image = Image({}, Bytes(next.begin(), next.begin() + 100), 0);
    address = RewriteRecord(f.file(), f.channel(), main, image.data());
    EXPECT_EQ(f.file().continuation, pieces);
    f.file().continuation = 0;
  });
  EXPECT_EQ(address, main) << "same stored size";
  f.Know(next, address);
  EXPECT_TRUE(f.Read(main) == next);
  SlotTable t = TableOf(path, kBlock1);
  EXPECT_EQ(std::count_if(t.offsets.begin(), t.offsets.end(), [](unsigned o) { return o != 0; }), 4)
      << "main, two new pieces and the short record";
  f.ExpectSound();
}

// Freeing a long record must not leave a lock on a piece (another descriptor
// can lock every freed address) and must give the handle its own lock back.
TEST(LongRecordStore, FreeingLeavesNoLockOnThePieces) {
  TempDir dir;
  const std::string path = dir.File("long");
  CreateOnDisk(Parameters(true, 100, 20, kExtraLongRecords), path);
  StoreFile f(path);
  const uint32_t other = f.Insert(Data("S001", 20));
  const uint32_t main = f.InsertLong(Data("L001", 350));
  std::vector<uint32_t> pieces;
  for (unsigned s = 1; s <= TableOf(path, kBlock1).count; ++s) {
    const uint32_t a = kBlock1 | s;
    if (a != other && a != main) pieces.push_back(a);
  }
  ASSERT_EQ(pieces.size(), 3u);

  f.Update([&] {
    // The handle holds another record locked while the pieces go (a replace
    // holds its main record).
    store::LockRecord(f.file(), f.channel(), other);
    FreeRecord(f.file(), f.channel(), main, true);
    EXPECT_EQ(f.channel().lockAddress, other);
    EXPECT_EQ(f.channel().lockLength, 1);
  });
  f.Forget("L001");
  const int fd = platform::OpenFile(path.c_str(), platform::Access::kReadWrite, platform::Share::kFull);
  ASSERT_GE(fd, 0);
  for (uint32_t a : pieces) {
    EXPECT_EQ(ErrorOf([&] { store::LockRange(fd, a, 1, false); }), -1) << a;
    store::UnlockRange(fd, a, 1);
  }
  EXPECT_EQ(ErrorOf([&] { store::LockRange(fd, main, 1, false); }), -1);
  store::UnlockRange(fd, main, 1);
  EXPECT_EQ(ErrorOf([&] { store::LockRange(fd, other, 1, false); }), kErrBusy) << "the handle's lock stays";
  platform::CloseFile(fd);
  f.Update([&] { store::UnlockRecord(f.file(), f.channel()); });
  f.ExpectSound();
}

TEST(LongRecordStore, PiecesNeedAMapBasedFileWithLongRecords) {
  TempDir dir;
  const std::string path = dir.File("plain");
  CreateOnDisk(Parameters(true, 100), path);
  StoreFile f(path);
  const Bytes rest(150, 'x');
  EXPECT_EQ(f.UpdateError([&] { StorePieces(f.file(), f.channel(), rest.data(), rest.size()); }), kErrEndOfRecord);
  EXPECT_EQ(f.Header(kh::kEndOfFile), kBlock1) << "nothing stored";
}

// Damaged piece chains: the walk stops at a piece already met or at a
// record that is not a piece, and never frees a record entered in the keys.
TEST(LongRecordStore, DamagedPieceChainsEndTheWalk) {
  struct Case {
    const char* what;
    int target;  // where piece 1 leads: 0 main, 1 itself, 2 the live record
  };
  for (const Case& c : {Case{"back to the main record", 0}, Case{"to itself", 1}, Case{"to a live record", 2}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("chain");
    FileSpec spec;
    spec.mapBased = true;
    spec.recordLength = 100;
    spec.keyItems = Key0Items();
    spec.extraFlags = kExtraLongRecords;
    FileImage image(spec);
    Bytes map(1024, 0);
    map[0] = 0xFC;
    PutBe32(map.data() + 1, kMap);
    map[6] = 0xFC;
    map[7] = 0x80;
    map[8] = 0xFE;
    image.Put(kMap, map);
    const Bytes mainData = Data("M001", 30), liveData = Data("V001", 30);
    const uint32_t mainAt = kBlock1 | 1, pieceAt = kBlock1 | 2, liveAt = kBlock1 | 3;
    const uint32_t targets[] = {mainAt, pieceAt, liveAt};
    Bytes piece = Image({}, Data("ppp", 20), 0);
    piece[0] = 0x80;
    image.PutRecordBlock(kBlock1, {image.Stored(Image({}, mainData, 0), pieceAt),
                                   image.Stored(piece, targets[c.target]), Image({}, liveData, 0)});
    image.PutKeyBlock(kBlock2, kKeySize, {{0, EndValue(kKeySize)}});
    image.SetRoot(0, kBlock2);
    image.SetRecordCount(2);
    image.Write(path);
    StoreFile f(path);
    f.Know(liveData, liveAt);
    f.Know(mainData, mainAt);
    f.Remove("M001");
    const SlotTable t = TableOf(path, kBlock1);
    ASSERT_EQ(t.count, 3u);
    EXPECT_EQ(t.offsets[0], 0u);
    EXPECT_EQ(t.offsets[1], 0u);
    EXPECT_NE(t.offsets[2], 0u) << "the live record stays";
    f.ExpectSound();
  }
}

// ---- Damaged record blocks -------------------------------------------------

TEST(MappedRecordStore, DamagedSlotTablesGiveErrorNumbers) {
  struct Case {
    const char* what;
    uint32_t address;
    std::function<void(FileImage&)> damage;
    int error;
  };
  const std::vector<Case> cases = {
      {"slot 0", kBlock1, [](FileImage&) {}, kErrPhysicalAddress},
      {"slot beyond the count", kBlock1 | 3, [](FileImage&) {}, kErrPhysicalAddress},
      {"offset 0", kBlock1 | 1, [](FileImage& i) { i.PutHalf(kBlock1 + 8, 0); }, kErrVariableOffset},
      {"negative offset", kBlock1 | 1, [](FileImage& i) { i.PutHalf(kBlock1 + 8, 0x8004); }, kErrVariableOffset},
      {"offset beyond B - 6", kBlock1 | 1, [](FileImage& i) { i.PutHalf(kBlock1 + 8, 1019); }, kErrVariableOffset},
      {"offset inside the free area", kBlock1 | 1, [](FileImage& i) { i.PutHalf(kBlock1 + 8, 40); },
       kErrRecordUnreadable},
      {"length into the record above", kBlock1 | 2, [](FileImage& i) { i.PutHalf(kBlock1 + 6 + 1018 - 66 + 1, 40); },
       kErrRecordUnreadable},
      {"length past the block", kBlock1 | 1, [](FileImage& i) { i.PutHalf(kBlock1 + 6 + 1018 - 33 + 1, 200); },
       kErrRecordUnreadable},
      {"free bytes past the block", kBlock1 | 1, [](FileImage& i) { i.PutHalf(kBlock1 + 6, 2000); },
       kErrRecordUnreadable},
      // 946 free bytes lie between the table and the records; 20 more would
      // move or overwrite the record of slot 2.
      {"free bytes beyond the gap", kBlock1 | 1, [](FileImage& i) { i.PutHalf(kBlock1 + 6, 966); },
       kErrRecordUnreadable},
      {"length short of the record above", kBlock1 | 2, [](FileImage& i) { i.PutHalf(kBlock1 + 6 + 1018 - 66 + 1, 20); },
       kErrRecordUnreadable},
      {"not a record block", kBlock2 | 1, [](FileImage&) {}, kErrBadKeyBlockHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("damaged");
    FileSpec spec;
    spec.mapBased = true;
    spec.recordLength = 100;
    spec.keyItems = Key0Items();
    FileImage image(spec);
    Bytes map(1024, 0);
    map[0] = 0xFC;
    PutBe32(map.data() + 1, kMap);
    map[6] = 0xFC;
    map[7] = 0x80;
    map[8] = 0xFE;
    image.Put(kMap, map);
    image.PutRecordBlock(kBlock1, {Image({}, Data("x001", 30), 0), Image({}, Data("x002", 30), 0)});
    image.PutKeyBlock(kBlock2, kKeySize, {{0, EndValue(kKeySize)}});
    c.damage(image);
    image.Write(path);
    StoreFile f(path);
    const Bytes before = DiskBytes(path, kBlock1, 1024);
    const Bytes image2 = Image({}, Data("x001", 60), 0);
    EXPECT_EQ(f.UpdateError([&] { FreeMappedSlot(f.file(), f.channel(), c.address); }), c.error);
    EXPECT_EQ(f.UpdateError([&] { RewriteMapped(f.file(), f.channel(), c.address, image2.data()); }), c.error);
    EXPECT_EQ(f.UpdateError([&] { FreeRecord(f.file(), f.channel(), c.address, true); }), c.error);
    EXPECT_EQ(DiskBytes(path, kBlock1, 1024), before) << "the block is left alone";
    f.Update([&] { store::UnlockRecord(f.file(), f.channel()); });
  }
}

TEST(MappedRecordStore, AnImageLongerThanTheRecordLengthIsRefused) {
  TempDir dir;
  const std::string path = dir.File("mapped");
  CreateOnDisk(Parameters(true, 100), path);
  StoreFile f(path);
  EXPECT_EQ(f.UpdateError([&] { f.StoreImage(Data("big!", 101)); }), kErrRecordLength);
  EXPECT_EQ(f.Header(kh::kEndOfFile), kBlock1);
}

}  // namespace
}  // namespace velk::keyed
