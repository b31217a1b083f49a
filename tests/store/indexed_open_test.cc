// The open of an indexed file from header bytes laid out by hand, sharing,
// and the destruction of a FileControl whose open failed.
#include "store/indexed_open.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "store/channel.h"
#include "store/file_control.h"
#include "store/file_release.h"
#include "store/open_request.h"
#include "store_test_support.h"

namespace velk::store {
namespace {

using testing::Be16;
using testing::Be32;
using testing::TempDir;
using testing::WriteBytes;

std::vector<uint8_t> IndexedHeader(uint16_t recordLength, int32_t limit, int32_t count,
                                   uint8_t flags, uint8_t separator) {
  std::vector<uint8_t> h(512, 0);
  std::memcpy(h.data(), "[Dqeind]", 8);
  Be16(h, 8, recordLength);
  Be32(h, 10, uint32_t(limit));
  Be32(h, 14, uint32_t(count));
  h[18] = flags;
  h[19] = separator;
  return h;
}

class IndexedOpenTest : public ::testing::Test {
 protected:
  // The channel table is shared by all tests in the process, so its slots are cleared to keep the
  // next test from finding old handles or buffers.
  void TearDown() override {
    for (Channel& c : ChannelTable()) c = Channel{};
  }
  FileControl& Open(const std::vector<uint8_t>& header, int channelIndex,
                    FileControl* shared = nullptr) {
    // The request only points at the header bytes, so they are copied to a member that outlives
    // the call.
    header_ = header;
    OpenRequest request;
    request.header = header_.data();
    request.channel = &ChannelTable()[channelIndex];
    request.path = path_.c_str();
    request.shared = shared;
    // Only a first open writes the file and opens a descriptor. A shared open passes the existing
    // FileControl and leaves the file on disk as it is.
    if (shared == nullptr) {
      WriteBytes(path_, header);
      request.descriptor =
          platform::OpenFile(path_.c_str(), platform::Access::kReadWrite, platform::Share::kFull);
    }
    return OpenIndexedFile(request);
  }
  TempDir dir_;
  std::string path_ = dir_.File("RATES");
  std::vector<uint8_t> header_;
};

TEST_F(IndexedOpenTest, FieldsComeFromTheHeader) {
  struct Case {
    uint8_t flags, separatorByte;
    int32_t separator;
  };
  // Flag 0x08 selects the separator byte and wins when 0x10 is set as well. 0x10 alone gives -1,
  // and with neither flag the result is 0 although the byte holds a comma.
  for (Case c : {Case{0x08, ',', ','}, Case{0x18, ',', ','}, Case{0x10, ',', -1}, Case{0, ',', 0}}) {
    FileControl& file = Open(IndexedHeader(0xFA00, 1000, 77, c.flags, c.separatorByte), 3);
    EXPECT_EQ(file.fileType, kKindIndexed);
    // Read as a signed 16-bit value, 0xFA00 would be -1536 instead of 64000.
    EXPECT_EQ(file.recordLength, 0xFA00) << "unsigned";
    EXPECT_EQ(file.recordLimit, 1000);
    EXPECT_EQ(file.recordCount, 77);
    EXPECT_EQ(file.separator, c.separator) << int(c.flags);
    EXPECT_EQ(file.password, nullptr);
    EXPECT_EQ(file.path, path_);
    const Channel& channel = ChannelTable()[3];
    EXPECT_EQ(file.channel, &channel);
    EXPECT_EQ(channel.storedRecordSize, 0xFA00);
    EXPECT_EQ(channel.recordImage.size(), 0xFA00u);
    EXPECT_EQ(channel.currentIndex, 0);
    EXPECT_EQ(channel.byteOffset, 512);
    // The descriptor number is saved first because the FileControl can't be read once it is
    // destroyed. fcntl with F_GETFD then returns -1 for a closed descriptor.
    const int fd = file.descriptor;
    DestroyFileControl(&file, ChannelTable()[3]);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "destroying closes the descriptor";
    EXPECT_TRUE(ChannelTable()[3].recordImage.empty());
  }
}

TEST_F(IndexedOpenTest, ASharedOpenGetsItsOwnRecordBuffer) {
  FileControl& file = Open(IndexedHeader(32, 0, 0, 0, 0), 0);
  FileControl& again = Open(header_, 1, &file);
  // The second open must return the same FileControl, make the new channel current and leave the
  // first channel's buffer alone.
  EXPECT_EQ(&again, &file);
  EXPECT_EQ(file.channel, &ChannelTable()[1]);
  EXPECT_EQ(ChannelTable()[1].recordImage.size(), 32u);
  EXPECT_NE(ChannelTable()[1].recordImage.data(), ChannelTable()[0].recordImage.data());
  // The second handle gives up only its own buffers; the FileControl is destroyed once, with the
  // remaining channel.
  FreeChannelBuffers(ChannelTable()[1]);
  DestroyFileControl(&file, ChannelTable()[0]);
}

}  // namespace
}  // namespace velk::store
