// Byte-level fixtures of keyed files for tests: a header and blocks written
// from the documented formats into an image of the file, which a test can
// change byte by byte before writing it out. Nothing here uses the library,
// so a fixture states the format independently of the code under test.
//
// Integers are big-endian, written byte by byte. Addresses are those of the
// file: classic files use file offsets, map-based files 512 + k * B + 256 s
// for block k of segment s. Blocks of segments 1.. go to segment images,
// written as NAME.001, ... with a copy of the main header tagged "seg]".
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velk::keyed::test {

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// One key entry: a pointer (> 0 a child block, <= 0 minus a record address)
// and a key value (length byte and ks key bytes, as Value() makes them).
struct KeyEntry {
  int32_t pointer = 0;
  Bytes value;
};

class KeyedFileBuilder {
 public:
  struct Options {
    bool mapped = false;      // FileFlags bit 0
    int blockSizeKB = 1;      // B = blockSizeKB * 1024
    int recordLength = 20;    // RL
    int keyLength = 0;        // K, the key kept outside the data
    int fillPercent = 80;     // map-based files
    uint8_t extraFlags = 0;   // ExtraFlags (bit 3: long records)
    uint8_t moreFileFlags = 0;  // FileFlags bits besides 0 and 6
  };

  // The header of a new file; no blocks, EndOfFile 512. FreshFile() adds the
  // initial blocks that creation writes.
  explicit KeyedFileBuilder(const Options& options) : o_(options), image_(512, 0) {
    std::memcpy(&image_[0], "[Dqe", 4);
    std::memcpy(&image_[4], "key]", 4);
    PutU16(8, static_cast<uint16_t>(o_.recordLength));
    PutU16(18, static_cast<uint16_t>(o_.keyLength));
    image_[240] = static_cast<uint8_t>(o_.blockSizeKB - 1);
    image_[241] = static_cast<uint8_t>(0x40 | (o_.mapped ? 0x01 : 0x00) | o_.moreFileFlags);
    image_[242] = static_cast<uint8_t>(o_.fillPercent);
    image_[255] = o_.extraFlags;
    SetEndOfFile(512);
    WriteDescriptors();
  }

  // As creation leaves a file for no expected records: a fixed-record file
  // gets one free block at 512; a map-based file its first space map there.
  static KeyedFileBuilder FreshFile(const Options& options) {
    KeyedFileBuilder b(options);
    if (options.mapped) {
      b.PutSpaceMap(512, {});
    } else {
      b.PutFreeBlock(512, 0);
      b.SetFreeChain(512);
    }
    b.SetEndOfFile(512 + b.blockSize());
    return b;
  }

  // ---- Geometry -----------------------------------------------------------
  uint32_t blockSize() const { return static_cast<uint32_t>(o_.blockSizeKB) * 1024; }
  // P, the size of a fixed-record slot.
  uint32_t storedSize() const {
    return static_cast<uint32_t>(std::max(5, o_.recordLength + o_.keyLength + 3));
  }
  // Address of fixed-record slot n.
  uint32_t Slot(uint32_t n) const { return 512 + blockSize() + n * storedSize(); }
  // Address of block k of a map-based file (segment 0).
  uint32_t Block(uint32_t k) const { return 512 + k * blockSize(); }
  const Options& options() const { return o_; }

  // ---- Header -------------------------------------------------------------
  // Appends a segment item (and an extension item when flags or the null
  // byte are given) for key `key`; keys must be added in order.
  void AddSegment(int key, int field, int offset, int length, uint16_t flags = 0,
                  bool descending = false, uint8_t nullByte = 0) {
    items_.push_back({static_cast<uint8_t>((key & 0x0F) | ((offset >> 4) & 0xF0)),
                      static_cast<uint8_t>(field), static_cast<uint8_t>(offset & 0xFF),
                      static_cast<uint8_t>((length & 0x7F) | (descending ? 0x80 : 0))});
    if (flags != 0 || nullByte != 0) {
      items_.push_back({0xFE, static_cast<uint8_t>(flags & 0xFF), static_cast<uint8_t>(flags >> 8),
                        nullByte});
    }
    if (static_cast<int>(keySizes_.size()) <= key) keySizes_.resize(static_cast<size_t>(key) + 1, -1);
    int& size = keySizes_[static_cast<size_t>(key)];
    const bool first = size < 0;
    if (first) size = key == 0 ? 0 : 4;
    size += length;
    if (key == 0 && first && (flags & 0x0020)) size += 4;
    WriteDescriptors();
  }
  // ks of key `key`: from the segments added, or KeyLength for a file whose
  // descriptor is empty (one key 0 from the outside key).
  int KeySize(int key) const {
    if (keySizes_.empty() && key == 0) return o_.keyLength;
    return keySizes_.at(static_cast<size_t>(key));
  }

  void SetRecordCount(int32_t n) { PutU32(14, static_cast<uint32_t>(n)); }
  void SetSpaceChain(uint32_t a) { PutU32(24, a); }
  void SetFreeChain(uint32_t a) { PutU32(28, a); }
  void SetEndOfFile(uint32_t a) { PutU32(32, a); }
  void SetRoot(int key, uint32_t a) { PutU32(40 + 4 * static_cast<size_t>(key), a); }
  void SetDirectoryHead(uint32_t a) { PutU32(243, a); }
  void SetSeparator(uint8_t s) {
    image_[247] = s;
    image_[241] |= 0x08;
  }
  uint32_t endOfFile() const { return GetU32(32); }
  uint32_t spaceChain() const { return GetU32(24); }

  // Grows a fixed-record file by one block as its allocator does: the gap up
  // to the next multiple of 512 becomes deleted slots pushed onto the
  // deleted-record chain, the block goes there and EndOfFile moves past it.
  // Returns the block's address; the caller puts the block there.
  uint32_t GrowByBlock() {
    uint32_t e = endOfFile();
    const uint32_t t = (e + 511) / 512 * 512;
    while (e + storedSize() <= t) {
      PutDeletedSlot(e, spaceChain());
      SetSpaceChain(e);
      e += storedSize();
    }
    SetEndOfFile(t + blockSize());
    Reserve(t + blockSize());
    return t;
  }

  // ---- Raw bytes ----------------------------------------------------------
  Bytes& image() { return image_; }
  const Bytes& image() const { return image_; }
  void PutU8(size_t at, uint8_t v) { Reserve(at + 1)[at] = v; }
  void PutU16(size_t at, uint16_t v) {
    Reserve(at + 2);
    image_[at] = static_cast<uint8_t>(v >> 8);
    image_[at + 1] = static_cast<uint8_t>(v);
  }
  void PutU32(size_t at, uint32_t v) {
    Reserve(at + 4);
    for (int i = 0; i < 4; ++i) image_[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  void PutBytes(size_t at, const Bytes& bytes) {
    Reserve(at + bytes.size());
    std::copy(bytes.begin(), bytes.end(), image_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  uint8_t GetU8(size_t at) const { return image_.at(at); }
  uint16_t GetU16(size_t at) const {
    return static_cast<uint16_t>((image_.at(at) << 8) | image_.at(at + 1));
  }
  uint32_t GetU32(size_t at) const {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | image_.at(at + i);
    return v;
  }

  // ---- Key values and key blocks -------------------------------------------
  // A key value of key `key`: length byte (the byte count of `bytes` unless
  // given), then `bytes` padded with zeros to ks bytes.
  Bytes Value(int key, const Bytes& bytes, int length = -1) const {
    const size_t ks = static_cast<size_t>(KeySize(key));
    if (bytes.size() > ks) throw std::logic_error("key value longer than the key");
    Bytes value(ks + 1, 0);
    value[0] = static_cast<uint8_t>(length < 0 ? static_cast<int>(bytes.size()) : length);
    std::copy(bytes.begin(), bytes.end(), value.begin() + 1);
    return value;
  }
  Bytes Value(int key, std::string_view text) const { return Value(key, ToBytes(text)); }
  // An alternate key value: the segment bytes, then the record address.
  Bytes AlternateValue(int key, std::string_view text, uint32_t record) const {
    Bytes bytes = ToBytes(text);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(record >> (24 - 8 * i)));
    return Value(key, bytes);
  }
  Bytes EndValue(int key) const { return Bytes(static_cast<size_t>(KeySize(key)) + 1, 0xFF); }

  static KeyEntry Leaf(uint32_t record, Bytes value) {
    return {-static_cast<int32_t>(record), std::move(value)};
  }
  static KeyEntry Child(uint32_t block, Bytes value) {
    return {static_cast<int32_t>(block), std::move(value)};
  }
  KeyEntry LeafEnd(int key) const { return {0, EndValue(key)}; }

  // Key block: type 0xFE, address >> 8 at 1..3, entry count at 4..5, entries
  // of ks + 5 bytes (pointer, length byte, key bytes) from byte 6.
  void PutKeyBlock(uint32_t address, int key, const std::vector<KeyEntry>& entries) {
    Bytes block = NewBlock(address, 0xFE);
    const size_t size = static_cast<size_t>(KeySize(key)) + 5;
    block[4] = static_cast<uint8_t>(entries.size() >> 8);
    block[5] = static_cast<uint8_t>(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const size_t at = 6 + i * size;
      if (entries[i].value.size() != size - 4 || at + size > block.size()) {
        throw std::logic_error("key entry does not fit");
      }
      Put32(block, at, static_cast<uint32_t>(entries[i].pointer));
      std::copy(entries[i].value.begin(), entries[i].value.end(), block.begin() + static_cast<std::ptrdiff_t>(at + 4));
    }
    PutBlock(address, block);
  }
  // Offset in the file of entry i of the key block at `address`.
  size_t EntryOffset(uint32_t address, int key, size_t i) const {
    return address + 6 + i * (static_cast<size_t>(KeySize(key)) + 5);
  }

  // ---- Free blocks and space maps -----------------------------------------
  // Free block: type 0, its own address, and in fixed-record files the next
  // free block at bytes 6..9.
  void PutFreeBlock(uint32_t address, uint32_t next) {
    Bytes block = NewBlock(address, 0x00);
    Put32(block, 6, next);
    PutBlock(address, block);
  }
  // Space map: type 0xFC, entry 0 (0xFC) for itself, entry i at byte 6 + i.
  void PutSpaceMap(uint32_t address, const std::map<int, uint8_t>& entries) {
    Bytes block = NewBlock(address, 0xFC);
    block[6] = 0xFC;
    for (const auto& [i, type] : entries) block.at(6 + static_cast<size_t>(i)) = type;
    PutBlock(address, block);
  }

  // ---- Records --------------------------------------------------------------
  // Record image: status (outside key length, bit 7 for a continuation
  // piece), outside key padded to K, data length (bit 15 when continued),
  // data, then the next piece's address when continued.
  Bytes RecordImage(std::string_view data, std::string_view outsideKey = "",
                    uint32_t continuation = 0, bool piece = false) const {
    const size_t k = static_cast<size_t>(o_.keyLength);
    Bytes image(k + 3 + data.size() + (continuation != 0 ? 4 : 0), 0);
    image[0] = static_cast<uint8_t>(outsideKey.size() | (piece ? 0x80 : 0));
    std::copy(outsideKey.begin(), outsideKey.end(), image.begin() + 1);
    const uint16_t length = static_cast<uint16_t>(data.size() | (continuation != 0 ? 0x8000 : 0));
    image[k + 1] = static_cast<uint8_t>(length >> 8);
    image[k + 2] = static_cast<uint8_t>(length);
    std::copy(data.begin(), data.end(), image.begin() + static_cast<std::ptrdiff_t>(k + 3));
    if (continuation != 0) Put32(image, k + 3 + data.size(), continuation);
    return image;
  }
  // A fixed-record slot holding `image`, zero-padded to P bytes.
  void PutFixedRecord(uint32_t address, Bytes image) {
    image.resize(storedSize(), 0);
    PutBytes(address, image);
  }
  // A deleted fixed-record slot: 0xFF, then minus the next deleted slot.
  void PutDeletedSlot(uint32_t address, uint32_t next) {
    Bytes slot(storedSize(), 0);
    slot[0] = 0xFF;
    Put32(slot, 1, static_cast<uint32_t>(-static_cast<int64_t>(next)));
    PutBytes(address, slot);
  }

  // Slotted block (0x80 record block, 0xFB directory block): slot count at 5,
  // free bytes at 6..7, slot offsets (counted from byte 6) at 6 + 2s, records
  // packed downward from the block's end in slot order. An empty record
  // leaves its slot empty.
  void PutSlottedBlock(uint32_t address, uint8_t type, const std::vector<Bytes>& records) {
    Bytes block = NewBlock(address, type);
    const size_t end = blockSize() - 6;
    size_t low = end;
    block[5] = static_cast<uint8_t>(records.size());
    for (size_t s = 1; s <= records.size(); ++s) {
      const Bytes& r = records[s - 1];
      if (r.empty()) continue;
      low -= r.size();
      Put16(block, 6 + 2 * s, static_cast<uint16_t>(low));
      std::copy(r.begin(), r.end(), block.begin() + static_cast<std::ptrdiff_t>(6 + low));
    }
    const size_t table = 2 + 2 * records.size();
    if (low < table) throw std::logic_error("slotted block overflows");
    Put16(block, 6, static_cast<uint16_t>(low - table));
    PutBlock(address, block);
  }
  // Offset in the file of slot s's table entry of the slotted block at `address`.
  static size_t SlotEntryOffset(uint32_t address, int s) { return address + 6 + 2 * static_cast<size_t>(s); }
  // Offset in the file of the record in slot s of the slotted block at `address`.
  size_t SlotRecordOffset(uint32_t address, int s) const {
    return address + 6 + GetU16(SlotEntryOffset(address, s));
  }

  // Directory record: next, previous, length (10 + entry), entry.
  static Bytes DirectoryRecord(uint32_t next, uint32_t previous, const Bytes& entry) {
    Bytes r(10 + entry.size(), 0);
    Put32(r, 0, next);
    Put32(r, 4, previous);
    Put16(r, 8, static_cast<uint16_t>(r.size()));
    std::copy(entry.begin(), entry.end(), r.begin() + 10);
    return r;
  }
  static Bytes HeaderEntry() { return ToBytes("\x08<header>"); }
  static Bytes KeyNameEntry(int key, std::string_view name) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03d", key);
    Bytes e = ToBytes(std::string("\x06KEY") + digits);
    e.push_back(static_cast<uint8_t>(name.size()));
    e.insert(e.end(), name.begin(), name.end());
    return e;
  }

  // ---- Segments -------------------------------------------------------------
  // Address of block k of segment s of a map-based file.
  uint32_t SegmentBlock(uint32_t segment, uint32_t k) const { return Block(k) + 256 * segment; }
  void SetSegmentCount(uint8_t n) { image_[248] = n; }
  // The image of segment file s (1..), without its header, which Write adds.
  Bytes& segmentImage(uint32_t segment) { return SegmentImage(segment); }

  // ---- Output ---------------------------------------------------------------
  // Writes the image to `path` and each segment image to `path` + ".00s"
  // (replacing them), or throws.
  void Write(const std::string& path) const {
    WriteFile(path, image_);
    for (const auto& [segment, bytes] : segments_) {
      char suffix[8];
      std::snprintf(suffix, sizeof suffix, ".%03u", segment);
      Bytes file(image_.begin(), image_.begin() + 512);
      std::memcpy(&file[4], "seg", 3);
      file.insert(file.end(), bytes.begin() + 512, bytes.end());
      WriteFile(path + suffix, file);
    }
  }

 private:
  Bytes& Reserve(size_t size) {
    if (image_.size() < size) image_.resize(size, 0);
    return image_;
  }
  static void WriteFile(const std::string& path, const Bytes& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot create " + path);
    const size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file);
    if (std::fclose(file) != 0 || written != bytes.size()) {
      throw std::runtime_error("cannot write " + path);
    }
  }
  Bytes& SegmentImage(uint32_t segment) {
    Bytes& bytes = segments_[segment];
    if (bytes.size() < 512) bytes.resize(512, 0);
    return bytes;
  }
  // Writes a block image at its address: in the main image, or for a block
  // of segment s of a map-based file at its in-segment position.
  void PutBlock(uint32_t address, const Bytes& block) {
    const uint32_t segment = o_.mapped && address >= 512 ? ((address - 512) % blockSize()) / 256 : 0;
    if (segment == 0) return PutBytes(address, block);
    Bytes& bytes = SegmentImage(segment);
    const size_t at = address - 256 * segment;
    if (bytes.size() < at + block.size()) bytes.resize(at + block.size(), 0);
    std::copy(block.begin(), block.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }
  Bytes NewBlock(uint32_t address, uint8_t type) const {
    Bytes block(blockSize(), 0);
    block[0] = type;
    Put32(block, 1, address);
    return block;
  }
  static void Put16(Bytes& b, size_t at, uint16_t v) {
    b.at(at) = static_cast<uint8_t>(v >> 8);
    b.at(at + 1) = static_cast<uint8_t>(v);
  }
  static void Put32(Bytes& b, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  // Descriptor items: 128 bytes at 104, then 256 at 256 (FileFlags bit 1)
  // when more are needed, ended by an item starting 0xFF.
  void WriteDescriptors() {
    Bytes all;
    for (const auto& item : items_) all.insert(all.end(), item.begin(), item.end());
    all.push_back(0xFF);
    all.resize(all.size() + 3, 0);
    if (all.size() > 384) throw std::logic_error("too many descriptor items");
    Bytes area(384, 0);
    std::copy(all.begin(), all.end(), area.begin());
    std::copy(area.begin(), area.begin() + 128, image_.begin() + 104);
    std::copy(area.begin() + 128, area.end(), image_.begin() + 256);
    if (all.size() > 128) {
      image_[241] |= 0x02;
    } else {
      image_[241] &= static_cast<uint8_t>(~0x02);
    }
  }

  Options o_;
  Bytes image_;
  std::vector<std::array<uint8_t, 4>> items_;
  std::vector<int> keySizes_;
  std::map<uint32_t, Bytes> segments_;  // segment number -> image, header bytes unused
};

}  // namespace velk::keyed::test
