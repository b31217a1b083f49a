// Keyed files built byte by byte from the documented formats, for the read
// path tests: the header, key blocks, fixed-record slots, record blocks with
// their slot tables and long records in pieces; and an open of such a file
// into a FileControl with one or more handles, as the open leaves them.
//
// The writers here are the tests' own (big-endian byte by byte), so that the
// fixtures never depend on the codecs under test.
#pragma once

#include "error_of.h"
#include "temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/temporaries.h"
#include "keyed/key_block_form.h"
#include "keyed/engine_state.h"
#include "keyed/key_definition.h"
#include "keyed/key_fixtures.h"
#include "keyed/key_positions.h"
#include "keyed/open_keyed_file.h"
#include "platform/platform.h"
#include "store/block_cache.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/file_open.h"
#include "store/keyed_geometry.h"

namespace velk::keyed::testing {

inline void PutBe16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

using velk::testing::TempDir;

// A key value in a key buffer of key size `keySize`: the length byte, the
// bytes, zeros up to keySize.
inline Bytes Value(int keySize, const Bytes& bytes, int length = -1) {
  Bytes v(size_t(keySize) + 1, 0);
  v[0] = uint8_t(length < 0 ? int(bytes.size()) : length);
  for (size_t i = 0; i < bytes.size() && i < size_t(keySize); ++i) v[1 + i] = bytes[i];
  return v;
}
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes EndValue(int keySize) { return Bytes(size_t(keySize) + 1, 0xFF); }

// An alternate key value: the segment bytes, then the record address as
// the 4-byte suffix, length counting both; zeros up to keySize.
inline Bytes AltValue(int keySize, const Bytes& segment, uint32_t address) {
  Bytes bytes = segment;
  for (int i = 3; i >= 0; --i) bytes.push_back(uint8_t(address >> (8 * i)));
  return Value(keySize, bytes);
}

struct Entry {
  int32_t pointer = 0;  // > 0 child block, <= 0 -record address
  Bytes value;          // key buffer: length byte, keySize bytes
};
inline Entry Leaf(const Bytes& value, uint32_t address) { return {-int32_t(address), value}; }
inline Entry Child(const Bytes& value, uint32_t block) { return {int32_t(block), value}; }

// The geometry and flags of a test file.
struct FileSpec {
  int blockSizeCode = 0;  // B = (code + 1) x 1024
  bool mapBased = false;
  int recordLength = 20;
  int keyLength = 0;
  Bytes keyItems;           // descriptor items, ended by 0xFF
  uint8_t extraFlags = 0;   // bit 3: long records
  bool padKeys = false;     // FileFlags bit 2
  bool climbOnlyExact = false;  // FileFlags bit 6, with a matching UpdateCheck
  bool selfDescribing = false;  // FileFlags bit 4: fields carry their lengths (separator -1)
  int8_t fillPercent = 80;
  uint32_t creationStamp = 0x51525354;
};

// The whole file in memory, written out by Write.
class FileImage {
 public:
  explicit FileImage(const FileSpec& spec) : spec_(spec), bytes_(512, 0) {
    blockSize_ = (spec.blockSizeCode + 1) * 1024;
    stored_ = std::max(5, spec.recordLength + spec.keyLength + 3);
    std::memcpy(bytes_.data(), "[Dqekey]", 8);
    uint8_t* h = bytes_.data();
    PutBe16(h + 8, uint32_t(spec.recordLength));
    PutBe16(h + 18, uint32_t(spec.keyLength));
    std::memcpy(h + 104, spec.keyItems.data(), std::min<size_t>(spec.keyItems.size(), 128));
    PutBe32(h + 232, spec.creationStamp);
    h[240] = uint8_t(spec.blockSizeCode);
    h[241] = uint8_t((spec.mapBased ? 0x01 : 0) | (spec.padKeys ? 0x04 : 0) | (spec.selfDescribing ? 0x10 : 0) |
                     (spec.climbOnlyExact ? 0x40 : 0));
    h[242] = uint8_t(spec.fillPercent);
    h[255] = spec.extraFlags;
  }

  int blockSize() const { return blockSize_; }
  int storedSize() const { return stored_; }
  uint32_t FirstSlot() const { return uint32_t(512 + blockSize_); }
  uint32_t SlotAddress(uint32_t n) const { return FirstSlot() + n * uint32_t(stored_); }

  void SetRoot(int key, uint32_t address) { PutBe32(bytes_.data() + 40 + 4 * key, address); }
  void SetRecordCount(int32_t n) { PutBe32(bytes_.data() + 14, uint32_t(n)); }

  // A key block of a key of size keySize at `address`.
  void PutKeyBlock(uint32_t address, int keySize, const std::vector<Entry>& entries) {
    Bytes b(size_t(blockSize_), 0);
    b[0] = 0xFE;
    PutBe32(b.data() + 1, address);
    PutBe16(b.data() + 4, uint32_t(entries.size()));
    size_t at = 6;
    for (const Entry& e : entries) {
      PutBe32(b.data() + at, uint32_t(e.pointer));
      for (size_t i = 0; i <= size_t(keySize); ++i) b[at + 4 + i] = i < e.value.size() ? e.value[i] : 0;
      at += size_t(keySize) + 5;
    }
    Put(address, b);
  }

  // A record image (status, outside key, length, data) as the fixtures of
  // key_fixtures.h build it, written into fixed-record slot n.
  void PutSlot(uint32_t n, const Bytes& image) {
    Bytes slot(size_t(stored_), 0);
    std::memcpy(slot.data(), image.data(), std::min(image.size(), slot.size()));
    Put(SlotAddress(n), slot);
  }
  void PutDeletedSlot(uint32_t n, uint32_t nextFree = 0) {
    Bytes slot(size_t(stored_), 0);
    slot[0] = 0xFF;
    PutBe32(slot.data() + 1, uint32_t(-int32_t(nextFree)));
    Put(SlotAddress(n), slot);
  }

  // A record block: records[s - 1] goes into slot s (an empty Bytes leaves
  // the slot empty), packed downward from the block's end. Returns the
  // block's offsets per slot, for tests that damage them.
  std::vector<int> PutRecordBlock(uint32_t address, const std::vector<Bytes>& records) {
    Bytes b(size_t(blockSize_), 0);
    b[0] = 0x80;
    PutBe32(b.data() + 1, address);
    b[5] = uint8_t(records.size());
    size_t low = size_t(blockSize_);
    std::vector<int> offsets;
    for (size_t s = 1; s <= records.size(); ++s) {
      const Bytes& r = records[s - 1];
      if (r.empty()) {
        offsets.push_back(0);
        continue;
      }
      low -= r.size();
      std::memcpy(b.data() + low, r.data(), r.size());
      PutBe16(b.data() + 6 + 2 * s, uint32_t(low - 6));
      offsets.push_back(int(low - 6));
    }
    const size_t tableEnd = 6 + 2 + 2 * records.size();
    PutBe16(b.data() + 6, uint32_t(low - tableEnd));
    Put(address, b);
    return offsets;
  }

  // A stored record of a map-based file: the image, then the continuation
  // address when `next` is not 0 (with bit 15 of the length set).
  Bytes Stored(const Bytes& image, uint32_t next = 0) const {
    Bytes r = image;
    if (next != 0) {
      const size_t at = size_t(spec_.keyLength) + 1;
      r[at] = uint8_t(r[at] | 0x80);
      for (int i = 3; i >= 0; --i) r.push_back(uint8_t(next >> (8 * i)));
    }
    return r;
  }

  // Raw bytes anywhere (for damage).
  void Put(uint64_t at, const Bytes& b) {
    if (bytes_.size() < at + b.size()) bytes_.resize(at + b.size(), 0);
    std::memcpy(bytes_.data() + at, b.data(), b.size());
  }
  void PutByte(uint64_t at, uint8_t v) { Put(at, Bytes{v}); }
  void PutWord(uint64_t at, uint32_t v) {
    Bytes b(4);
    PutBe32(b.data(), v);
    Put(at, b);
  }
  void PutHalf(uint64_t at, uint32_t v) {
    Bytes b(2);
    PutBe16(b.data(), v);
    Put(at, b);
  }
  void Truncate(size_t size) { bytes_.resize(size); }
  Bytes& bytes() { return bytes_; }

  // Writes the file; EndOfFile is the file's length unless set.
  void Write(const std::string& path, uint32_t endOfFile = 0) {
    uint8_t* h = bytes_.data();
    PutBe32(h + 32, endOfFile != 0 ? endOfFile : uint32_t(bytes_.size()));
    if (spec_.climbOnlyExact) {
      h[253] = h[38] ^ h[36];
      h[254] = h[39] ^ h[37];
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes_.data(), bytes_.size()), ssize_t(bytes_.size()));
    ::close(fd);
  }

 private:
  FileSpec spec_;
  Bytes bytes_;
  int blockSize_ = 1024;
  int stored_ = 5;
};

// Key order of two key buffers of size keySize (the tests' own).
inline bool KeyLess(const Bytes& a, const Bytes& b, int keySize) {
  int c = std::memcmp(a.data() + 1, b.data() + 1, size_t(keySize));
  return c != 0 ? c < 0 : a[0] < b[0];
}

// Lays sorted leaf entries out as a tree of key `keySize`: leaves of
// `perLeaf` entries, the end-of-file entry appended to the last leaf, and
// index levels above whose entries carry each child's highest key (the
// end-of-file value for the rightmost child), `perLeaf` to a block. Blocks go
// to `next`, advancing by `step`. Returns the root's address.
inline uint32_t PutTree(FileImage& image, int keySize, std::vector<Entry> entries, size_t perLeaf,
                        uint32_t& next, uint32_t step) {
  entries.push_back(Entry{0, EndValue(keySize)});
  std::vector<Entry> level = entries;
  for (;;) {
    std::vector<Entry> parents;
    for (size_t at = 0; at < level.size(); at += perLeaf) {
      std::vector<Entry> chunk(level.begin() + long(at), level.begin() + long(std::min(level.size(), at + perLeaf)));
      const uint32_t address = next;
      next += step;
      image.PutKeyBlock(address, keySize, chunk);
      parents.push_back(Child(chunk.back().value, address));
    }
    if (parents.size() == 1) return uint32_t(parents[0].pointer);
    level = parents;
  }
}

// The standard test file of the read path: record length 20, no outside
// key, key 0 = data bytes 0..3 (key size 4), key 1 = data bytes 4..7 with
// the record address as suffix (key size 8). `data[i]` is record i's data.
struct StandardFile {
  std::vector<uint32_t> addresses;  // record i's address
  uint32_t root0 = 0, root1 = 0;
};

// A map-based file with long records of 10-byte pieces, key 0 on data bytes
// 0..3.
inline FileSpec LongSpec() {
  FileSpec spec;
  spec.mapBased = true;
  spec.recordLength = 10;
  spec.extraFlags = 0x08;  // ExtraFlags bit 3: long records
  spec.keyItems = Items({{.key = 0, .offset = 0, .length = 4}});
  return spec;
}

inline FileSpec StandardSpec(bool mapBased) {
  FileSpec spec;
  spec.mapBased = mapBased;
  spec.recordLength = 20;
  spec.keyItems = Items({{.key = 0, .offset = 0, .length = 4}, {.key = 1, .offset = 4, .length = 4}});
  return spec;
}

// Places the records (fixed slots 0.., or record blocks of `perBlock`
// records from 512 + B on) and both key trees (`perLeaf` entries a block)
// behind them. Blocks of a fixed-record file go to 512-aligned addresses after
// the slots.
inline StandardFile PutStandardRecords(FileImage& image, const std::vector<std::string>& data, bool mapBased,
                                       size_t perLeaf = 3, size_t perBlock = 4) {
  StandardFile out;
  const uint32_t b = uint32_t(image.blockSize());
  uint32_t next;
  if (!mapBased) {
    for (size_t i = 0; i < data.size(); ++i) {
      image.PutSlot(uint32_t(i), Image({}, Text(data[i]), 0));
      out.addresses.push_back(image.SlotAddress(uint32_t(i)));
    }
    next = (image.SlotAddress(uint32_t(data.size())) + 511) / 512 * 512;
  } else {
    Bytes map(b, 0);
    map[0] = 0xFC;
    PutBe32(map.data() + 1, 512);
    image.Put(512, map);
    next = 512 + b;
    for (size_t i = 0; i < data.size(); i += perBlock) {
      std::vector<Bytes> records;
      for (size_t j = i; j < std::min(data.size(), i + perBlock); ++j) {
        records.push_back(Image({}, Text(data[j]), 0));
        out.addresses.push_back(next | uint32_t(j - i + 1));
      }
      image.PutRecordBlock(next, records);
      next += b;
    }
  }
  std::vector<Entry> key0, key1;
  for (size_t i = 0; i < data.size(); ++i) {
    const Bytes d = Text(data[i]);
    key0.push_back(Leaf(Value(4, Bytes(d.begin(), d.begin() + 4)), out.addresses[i]));
    key1.push_back(Leaf(AltValue(8, Bytes(d.begin() + 4, d.begin() + 8), out.addresses[i]), out.addresses[i]));
  }
  auto by = [](int ks) { return [ks](const Entry& a, const Entry& b) { return KeyLess(a.value, b.value, ks); }; };
  std::sort(key0.begin(), key0.end(), by(4));
  std::sort(key1.begin(), key1.end(), by(8));
  out.root0 = PutTree(image, 4, key0, perLeaf, next, b);
  out.root1 = PutTree(image, 8, key1, perLeaf, next, b);
  image.SetRoot(0, out.root0);
  image.SetRoot(1, out.root1);
  image.SetRecordCount(int32_t(data.size()));
  return out;
}

// An open test file: a FileControl as the open of a keyed file fills it, and
// handles (channel table entries) set up on it. Installs temporaries for the
// engine's call memory.
class OpenFile {
 public:
  explicit OpenFile(const std::string& path) : file_(std::make_unique<store::FileControl>()) {
    const int fd = platform::OpenFile(path.c_str(), platform::Access::kReadWrite, platform::Share::kFull);
    if (fd < 0) throw Error(256 - fd);
    uint8_t header[256];
    if (platform::ReadAt(fd, header, sizeof header, 0) != 256) throw Error(17);
    file_->descriptor = fd;
    file_->path = path;
    file_->blockForm = &KeyBlockForm();
    store::LoadKeyedGeometry(*file_, header);
    store::CreatePool(*file_);
    const KeyHeaderFields fields{file_->recordLength, file_->keyLength, file_->fileFlags};
    file_->keyTables = std::make_shared<KeyTables>(DecodeKeyDescriptors(
        std::span<const uint8_t, kMainDescriptorBytes>(header + 104, kMainDescriptorBytes), {}, fields));
    file_->keyAreaSize = KeyTablesOf(*file_).keyAreaSize;
    file_->lastKey = uint8_t(KeyTablesOf(*file_).keyCount - 1);
    AddHandle(0);
  }
  ~OpenFile() {
    for (store::Channel& c : store::ChannelTable()) {
      if (c.file == file_.get()) c = store::Channel{};
    }
    if (file_->descriptor >= 0) platform::CloseFile(file_->descriptor);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // Sets up channel table entry `index` as another handle of the file.
  store::Channel& AddHandle(int index) {
    store::Channel& c = store::ChannelTable()[size_t(index)];
    c = store::Channel{};
    c.handle = 1000 + index;
    c.file = file_.get();
    c.separator = file_->separator;
    ++file_->handleCount;
    SetUpKeyedHandle(*file_, c);
    return c;
  }

  store::FileControl& file() { return *file_; }
  store::Channel& handle(int index = 0) {
    store::Channel& c = store::ChannelTable()[size_t(index)];
    file_->channel = &c;
    return c;
  }
  // Drops everything cached, as another process's change would.
  void ForgetCache() { store::DropFileBlocks(*file_); }

 private:
  std::unique_ptr<store::FileControl> file_;
  Temporaries temporaries_;
  CurrentTemporariesScope scope_{temporaries_};
};

using velk::testing::ErrorOf;
using velk::testing::Got;

}  // namespace velk::keyed::testing
