// Helpers of the creation, allocation, directory and clear tests: creation
// parameters for common shapes, a created file held as the creator holds it
// (header lock, a channel), and readers of the bytes on disk.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "keyed/key_block_form.h"
#include "keyed/key_definition.h"
#include "store/channel.h"
#include "store/create_file.h"
#include "store/create_parameters.h"
#include "store/file_control.h"
#include "store_test_support.h"

namespace velk::store::testing {

// CreateFileOnDisk with the parameters as the creation call completes them:
// a keyed file's key entry totals and block form come from the keyed engine.
inline std::unique_ptr<FileControl> CreateKeyedOrIndexed(CreateParameters p, const std::string& path) {
  if (p.kind == kKindKeyed) {
    keyed::KeyHeaderFields fields;
    fields.recordLength = p.recordLength;
    fields.keyLength = p.keyLength;
    fields.fileFlags = p.fileFlags;
    p.keyTotals = keyed::KeyEntryTotals(std::span<const uint8_t>(p.keyDescriptors), fields);
    p.blockForm = &keyed::KeyBlockForm();
  }
  return CreateFileOnDisk(p, path);
}

// One key-segment item: key k, field 0, offset 1, `length` bytes.
inline void PutSegment(CreateParameters& p, int item, int key, int length) {
  uint8_t* at = p.keyDescriptors.data() + 4 * item;
  at[0] = static_cast<uint8_t>(key);
  at[1] = 0;
  at[2] = 0;
  at[3] = static_cast<uint8_t>(length);
}

// A keyed file whose keys have the given segment lengths (one segment each,
// keys 0, 1, ...), ended by the end item.
inline CreateParameters KeyedParameters(std::initializer_list<int> keyLengths, int records = 0,
                                        int recordLength = 100, bool mapBased = false,
                                        int blockSizeKB = 0) {
  CreateParameters p;
  p.kind = kKindKeyed;
  p.records = records;
  p.recordLength = static_cast<uint16_t>(recordLength);
  int item = 0;
  for (int length : keyLengths) {
    PutSegment(p, item, item, length);
    ++item;
  }
  p.keyDescriptors[4 * item] = 0xFF;
  p.fileFlags = mapBased ? 0x01 : 0x00;
  p.blockSizeKB = static_cast<uint8_t>(blockSizeKB);
  return p;
}

inline int64_t FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

inline bool Exists(const std::string& path) { return FileSize(path) >= 0; }

// A file made by CreateFileOnDisk and held like an open file: it has a
// channel of its own, and is released (CloseCreatedFile) at the end.
class Created {
 public:
  Created(const CreateParameters& p, const std::string& path, int channelIndex = 0)
      : file_(CreateKeyedOrIndexed(p, path)) {
    channel_ = &ChannelTable()[channelIndex];
    *channel_ = Channel{};
    channel_->handle = 2000 + channelIndex;
    channel_->file = file_.get();
    file_->channel = channel_;
    file_->handleCount = 1;
  }
  ~Created() { Close(); }
  Created(const Created&) = delete;
  Created& operator=(const Created&) = delete;

  // Releases the file now (writes what is dirty, gives up the header lock).
  void Close() {
    if (!file_) return;
    *channel_ = Channel{};
    file_->channel = nullptr;
    CloseCreatedFile(*file_);
    file_.reset();
  }

  FileControl& operator*() { return *file_; }
  FileControl* operator->() { return file_.get(); }

 private:
  std::unique_ptr<FileControl> file_;
  Channel* channel_ = nullptr;
};

inline uint32_t HeaderU32(const FileControl& file, size_t offset) { return ReadBe32(file.header.data() + offset); }
inline void SetHeaderU32(FileControl& file, size_t offset, uint32_t v) {
  uint8_t* p = file.header.data() + offset;
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace velk::store::testing
