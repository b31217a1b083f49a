// Fixtures of the write path tests: new keyed files made by the store's
// creation with descriptor items given byte by byte, opened into a
// FileControl with handles (read_fixtures.h), the engine's update and read
// calls as results instead of raises, the file's state written out for the
// verifier, and readers of key blocks as they are on disk.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyed/engine_call.h"
#include "keyed/engine_state.h"
#include "verify/file_verifier.h"
#include "keyed/read_fixtures.h"
#include "keyed/record_access.h"
#include "keyed/record_image.h"
#include "keyed/record_update.h"
#include "store/create_file.h"
#include "store/create_parameters.h"
#include "store/create_test_support.h"
#include "store/update_protocol.h"

namespace velk::keyed::testing {

struct NewFile {
  bool mapBased = false;
  int blockKB = 1;
  int recordLength = 40;
  int keyLength = 0;
  Bytes items;                // descriptor items, ended by 0xFF
  uint8_t extraFlags = 0;     // bit 3 long records, bit 7 carry-over
  bool padKeys = false;       // FileFlags bit 2
  uint8_t fillPercent = 10;
  int32_t records = 0;        // expected records (negative) or a limit
  int separator = -2;         // a separator byte; -1 self-describing fields; -2 none given
};

inline void CreateKeyed(const std::string& path, const NewFile& spec) {
  store::CreateParameters p;
  p.kind = store::kKindKeyed;
  p.records = spec.records;
  p.recordLength = static_cast<uint16_t>(spec.recordLength);
  p.keyLength = static_cast<uint16_t>(spec.keyLength);
  std::memcpy(p.keyDescriptors.data(), spec.items.data(), std::min(spec.items.size(), p.keyDescriptors.size()));
  p.fileFlags = static_cast<uint8_t>((spec.mapBased ? 0x01 : 0) | (spec.padKeys ? 0x04 : 0) |
                                     (spec.items.size() > 128 ? 0x02 : 0));
  if (spec.separator >= 0) {
    p.fileFlags |= 0x08;
    p.separator = static_cast<uint8_t>(spec.separator);
  } else if (spec.separator == -1) {
    p.fileFlags |= 0x10;
  }
  p.fillPercent = spec.mapBased ? spec.fillPercent : 0;
  p.blockSizeKB = static_cast<uint8_t>(spec.blockKB);
  p.extraFlags = spec.extraFlags;
  std::unique_ptr<store::FileControl> file = store::testing::CreateKeyedOrIndexed(p, path);
  store::CloseCreatedFile(*file);
}

// The result of an engine step: 0, or the error number it raised.
template <class Body>
int Outcome(Body&& body) {
  try {
    body();
  } catch (const Error& error) {
    return error.number();
  }
  return 0;
}

inline Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Record data as read back without its trailing zero bytes (a fixed-record
// file hands on the whole record length).
inline Bytes Trim(Bytes b) {
  while (!b.empty() && b.back() == 0) b.pop_back();
  return b;
}

// An open file with the engine's calls on handle 0 (or another handle).
class Session {
 public:
  explicit Session(const std::string& path) : path_(path), open_(std::make_unique<OpenFile>(path)) {}
  ~Session() {
    try {
      Sync();
    } catch (...) {
    }
  }

  store::FileControl& file() { return open_->file(); }
  store::Channel& handle(int i = 0) { return open_->handle(i); }
  store::Channel& AddHandle(int i) { return open_->AddHandle(i); }
  KeyPositionTable& keys(int i = 0) { return KeyPositionsOf(handle(i)); }

  // Writes the blocks and the header, and gives up the header lock, as the
  // end of an exported call does.
  void Sync() { store::EndCall(file()); }

  // Closes and opens the file again.
  void Reopen() {
    Sync();
    open_.reset();
    open_ = std::make_unique<OpenFile>(path_);
  }

  int Write(const Bytes& data, bool insertOnly = false, int h = 0) {
    return Outcome([&] { WriteRecordData(file(), handle(h), data, insertOnly); });
  }
  int KeyWrite(const Bytes& key, const Bytes& data, bool insertOnly = false, bool keyInData = false, int h = 0) {
    return Outcome([&] { WriteRecordWithKey(file(), handle(h), data, key, insertOnly, keyInData); });
  }
  int IndexWrite(uint32_t index, const Bytes& data, bool insertOnly = false, int h = 0) {
    return Outcome([&] { WriteRecordAtIndex(file(), handle(h), data, index, insertOnly); });
  }
  int Flush(int h = 0) {
    return Outcome([&] { SetAsideRecordData(file(), handle(h)); });
  }
  int Remove(int h = 0) {
    return Outcome([&] { RemoveCurrentRecord(file(), handle(h)); });
  }
  int KeyRemove(const Bytes& key, int h = 0) {
    return Outcome([&] { RemoveRecordByKey(file(), handle(h), key); });
  }
  int IndexRemove(uint32_t index, int h = 0) {
    return Outcome([&] { RemoveRecordAtIndex(file(), handle(h), index); });
  }
  int OrdinalRemove(int32_t ordinal, int32_t keyNumber, int h = 0) {
    return Outcome([&] { RemoveRecordByOrdinal(file(), handle(h), ordinal, keyNumber); });
  }

  // Reads; `data` receives the record's data.
  int Read(const Bytes& key, int keyNumber, Bytes* data = nullptr, int mode = 0, int h = 0) {
    return Outcome([&] {
      const RecordData d = Got(ReadRecordByKey(file(), handle(h), key, keyNumber, mode));
      if (data != nullptr) data->assign(d.data, d.data + d.length);
    });
  }
  int ReadNext(Bytes* data, int mode = 0, int h = 0) {
    return Outcome([&] {
      const RecordData d = Got(ReadNextRecord(file(), handle(h), mode));
      if (data != nullptr) data->assign(d.data, d.data + d.length);
    });
  }
  int ReadOrdinal(int32_t ordinal, int keyNumber, Bytes* data = nullptr, int mode = 0, int h = 0) {
    return Outcome([&] {
      const RecordData d = Got(ReadRecordByOrdinal(file(), handle(h), ordinal, keyNumber, mode));
      if (data != nullptr) data->assign(d.data, d.data + d.length);
    });
  }
  int ReadIndex(uint32_t index, Bytes* data = nullptr, int mode = 0, int h = 0) {
    return Outcome([&] {
      const RecordData d = Got(ReadRecordByIndex(file(), handle(h), index, mode));
      if (data != nullptr) data->assign(d.data, d.data + d.length);
    });
  }

  // Every record in the order of key k: (address, data).
  std::vector<std::pair<uint32_t, Bytes>> InKeyOrder(int k) {
    std::vector<std::pair<uint32_t, Bytes>> out;
    Bytes data;
    int r = ReadOrdinal(1, k, &data);
    while (r == 0) {
      out.emplace_back(keys().currentRecord, data);
      r = ReadNext(&data);
    }
    EXPECT_EQ(r, kErrEndOfFile) << "key " << k;
    return out;
  }

  // The record number of the handle's current record.
  uint32_t CurrentNumber(int h = 0) { return uint32_t(RecordNumberOf(file(), keys(h).currentRecord)); }

  uint32_t Root(int k) { return ReadBe32At(40 + 4 * k); }
  int32_t RecordCount() { return static_cast<int32_t>(ReadBe32At(14)); }
  uint32_t HeaderWord(size_t offset) { return ReadBe32At(offset); }

  // The file's verdict, after writing everything out.
  ::testing::AssertionResult Verified() {
    Sync();
    const VerifyReport report = VerifyKeyedFile(path_);
    if (report.ok) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    failure << report.problemCount << " problems:";
    for (const std::string& p : report.problems) failure << "\n  " << p;
    return failure;
  }

  // The file's bytes on disk, after writing everything out.
  Bytes Disk() {
    Sync();
    Bytes bytes;
    const int fd = ::open(path_.c_str(), O_RDONLY);
    uint8_t buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
    ::close(fd);
    return bytes;
  }

 private:
  uint32_t ReadBe32At(size_t offset) {
    Sync();
    uint8_t b[4] = {};
    const int fd = ::open(path_.c_str(), O_RDONLY);
    EXPECT_EQ(::pread(fd, b, 4, static_cast<off_t>(offset)), 4);
    ::close(fd);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  }

  std::string path_;
  std::unique_ptr<OpenFile> open_;
};

// A key block as it is on disk: its entries' pointers and values.
struct DiskBlock {
  uint8_t type = 0;
  uint32_t self = 0;
  std::vector<int32_t> pointers;
  std::vector<Bytes> values;  // key buffers: length byte, then the key bytes
};

inline DiskBlock ReadDiskBlock(const Bytes& disk, uint32_t address, int blockSize, int keySize) {
  DiskBlock b;
  if (disk.size() < size_t(address) + size_t(blockSize)) return b;
  const uint8_t* p = disk.data() + address;
  b.type = p[0];
  b.self = uint32_t(p[1]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 8;
  const int count = p[4] << 8 | p[5];
  const int entry = keySize + 5;
  for (int i = 0; i < count && 6 + (i + 1) * entry <= blockSize; ++i) {
    const uint8_t* e = p + 6 + i * entry;
    b.pointers.push_back(int32_t(uint32_t(e[0]) << 24 | uint32_t(e[1]) << 16 | uint32_t(e[2]) << 8 | e[3]));
    b.values.emplace_back(e + 4, e + 5 + keySize);
  }
  return b;
}

}  // namespace velk::keyed::testing
