// VelkOpen and VelkClose on a local service: the failure table, sharing by
// file identity, exclusive opens within and across processes, access modes,
// the handle limit, and the end of the file work of every call (the header
// lock of a shared file is free between calls).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/call_frame.h"
#include "core/library_state.h"
#include "keyed/key_positions.h"
#include "platform/platform.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/open_files.h"
#include "store/record_locks.h"
#include "store/update_protocol.h"
#include "tests/core/test_support.h"
#include "tests/store/store_test_support.h"
#include "velk.h"

namespace {

using velk::ServiceRecord;
using velk::store::FileControl;
using velk::store::testing::Be16;
using velk::store::testing::Be32;
using velk::store::testing::KeyedHeaderBytes;
using velk::store::testing::KeyedSpec;
using velk::store::testing::RangeFree;
using velk::store::testing::ReadBytes;
using velk::store::testing::ReadLe32;
using velk::store::testing::Signal;
using velk::store::testing::StartChild;
using velk::store::testing::TempDir;
using velk::store::testing::WaitChild;
using velk::store::testing::WriteBytes;

// The header lock lies at 0x80000000 plus 256, using the same high base as record locks: a record
// at 0x1200 is locked at 0x80001200.
constexpr uint64_t kHeaderLock = 0x80000100;

// An indexed file's 512 header bytes, field by field.
std::vector<uint8_t> IndexedHeaderBytes(const char magic[5], uint16_t recordLength,
                                        uint32_t recordCount, uint8_t flags = 0,
                                        uint8_t separator = 0) {
  // The eight-byte tag is the four characters of the magic followed by "ind]", so "[Dqe" gives
  // "[Dqeind]". The record length is at 8 and the record count at 14. The count is written as
  // given, and records have to be added separately.
  std::vector<uint8_t> h(512, 0);
  std::memcpy(h.data(), magic, 4);
  std::memcpy(h.data() + 4, "ind]", 4);
  Be16(h, 8, recordLength);
  Be32(h, 10, 0);
  Be32(h, 14, recordCount);
  h[18] = flags;
  h[19] = separator;
  return h;
}

// F_GETFD fails on a closed number, which makes it a cheap probe. A number that has been handed
// out again counts as open, so it is asked right after the close, before anything else is opened.
bool DescriptorOpen(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

int OpenDescriptors() {
  int count = 0;
  // The listing holds a descriptor of its own while it runs, so the result is one too high each
  // time. Only the comparison of two counts means anything.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

int OpenFilesInList() {
  int count = 0;
  // The walk takes no lock here, so tests with several threads call it after joining them.
  for (FileControl* f = velk::store::FirstOpenFile(); f != nullptr; f = f->nextOpenFile) ++count;
  return count;
}

int EntriesInUse() {
  int count = 0;
  // An entry whose handle is 0 is free.
  for (const velk::store::Channel& c : velk::store::ChannelTable()) count += c.handle != 0;
  return count;
}

// A handle is the base plus the index of its entry, so base + 2 leads to entry 2. Nothing is
// checked here: the handle must come from a successful open, or the index falls outside the table.
velk::store::Channel& EntryOf(int handle) {
  return velk::store::ChannelTable()[handle - velk::HandleBase()];
}

// Gives every test a service and two small files, one of each kind: a keyed file with records of
// 100 bytes and an indexed one with records of 64. Both consist of a header only. Tests go through
// Open for the common case and call VelkOpen directly when they need another service, a second
// handle variable or a child process.
class HandleCalls : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_EQ(VelkLibInit(GetParam()), 1);
    service_ = velk::testing::CreateLocalService();
    keyed_ = dir_.File("cust.dat");
    // An end of file at 512 means that no block follows the header.
    WriteBytes(keyed_, KeyedHeaderBytes(KeyedSpec{.endOfFile = 512}));
    indexed_ = dir_.File("rates.ind");
    WriteBytes(indexed_, IndexedHeaderBytes("[Dqe", 64, 0));
  }

  int Open(const std::string& path, int mode = 0, const char* password = nullptr,
           short recordSize = 0) {
    int handle = 0;
    const int result = VelkOpen(service_, &handle, path.c_str(), recordSize, password, nullptr, mode);
    // Success returns the record length and failure a negative code. A refused open leaves last_
    // alone, so a test can try opens that must fail and still close the handle it had before.
    if (result >= 0) last_ = handle;
    return result;
  }

  FileControl* FileOf(int handle) { return EntryOf(handle).file; }

  TempDir dir_;
  int service_ = 0;
  int last_ = 0;  // handle of the last successful Open
  std::string keyed_, indexed_;
};

// Every way an open can be refused, with its code, and after each one a check that no entry, file
// control, call mark or descriptor remains. A leak in one case would show up under that case's
// name, except for descriptors, which are compared once at the end.
TEST_P(HandleCalls, FailureTable) {
  WriteBytes(dir_.File("short"), std::vector<uint8_t>(100, 'x'));
  WriteBytes(dir_.File("plain"), std::vector<uint8_t>(300, 'x'));
  // Copies exactly eight bytes, so each tag must have that many: "<<BBX>>" is seven and \x02 the
  // eighth. The zeros up to 512 keep these files from being refused merely for being short.
  auto tagged = [&](const char* name, const char* first8) {
    std::vector<uint8_t> bytes(512, 0);
    std::memcpy(bytes.data(), first8, 8);
    WriteBytes(dir_.File(name), bytes);
    return dir_.File(name);
  };
  const std::string program = tagged("program", "[Dqeprg]");
  const std::string link = tagged("link", "[Dqelnk]");
  const std::string device = tagged("device", "[Dqedev]");
  const std::string unknownTag = tagged("unknown", "[Dqezzz]");
  const std::string bbx = tagged("bbx", "<<BBX>>\x02");
  ::mkdir(dir_.File("folder").c_str(), 0700);
  const std::string password239(239, 'p'), password240(240, 'p');
  // Components stay below the system's 255-byte name limit.
  std::string path511 = dir_.File(std::string(200, 'a') + "/" + std::string(200, 'b') + "/");
  // Pads the last component until the whole path has 511 characters, whatever the length of the
  // temporary directory. The two long components and their slashes take 402, so at most 109 are
  // left to fill, well below the limit for one name.
  path511 += std::string(511 - path511.size(), 'n');
  const std::string path512 = path511 + "n";
  ASSERT_EQ(path511.size(), 511u);

  std::vector<uint8_t> corrupt = KeyedHeaderBytes(KeyedSpec{});
  corrupt[240] = 63;  // a block size no file can have
  WriteBytes(dir_.File("corrupt"), corrupt);
  const int descriptorsBefore = OpenDescriptors();

  int handle = 0;
  // These three stay outside the table because its rows always pass a real path, a handle variable
  // and the right service.
  EXPECT_EQ(VelkOpen(service_, &handle, nullptr, 0, nullptr, nullptr, 0), -13);
  EXPECT_EQ(VelkOpen(service_, nullptr, keyed_.c_str(), 0, nullptr, nullptr, 0), -196);
  EXPECT_EQ(VelkOpen(service_ + 1, &handle, keyed_.c_str(), 0, nullptr, nullptr, 0), -183);
  // Each row spoils one thing and leaves the rest valid where it can. The refused modes and the
  // long password are tried on a keyed file that opens with mode 0, so the code can come only from
  // that argument.
  const struct {
    const char* name;
    std::string path;
    int mode;
    const char* password;
    short recordSize;
    int expected;
  } cases[] = {
      {"mode 0x02", keyed_, 0x02, nullptr, 0, -196},
      {"mode 0x10", keyed_, 0x10, nullptr, 0, -196},
      {"mode 0x40", keyed_, 0x40, nullptr, 0, -196},
      {"mode 128", keyed_, 128, nullptr, 0, -196},
      {"mode 0x101", keyed_, 0x101, nullptr, 0, -196},
      {"mode -1", keyed_, -1, nullptr, 0, -196},
      {"password of 240", keyed_, 0, password240.c_str(), 0, -54},
      {"path of 512", path512, 0, nullptr, 0, -11},
      {"path of 511, missing", path511, 0, nullptr, 0, -13},
      {"directory", dir_.File("folder"), 0, nullptr, 0, -11},
      {"missing file", dir_.File("none"), 0, nullptr, 0, -13},
      {"missing directory", dir_.File("none/cust.dat"), 0, nullptr, 0, -13},
      {"100 bytes", dir_.File("short"), 0, nullptr, 0, -18},
      {"[hvn]", "[hvn]cust", 0, nullptr, 0, -11},
      {"[HVN]", "[HVN]cust", 0, nullptr, 0, -11},
      {"[HvN]", "[HvN]" + keyed_, 0, nullptr, 0, -11},
      {"[mysql]", "[mysql]db.table", 0, nullptr, 0, -11},
      {"[MySQL]", "[MySQL]db.table", 0, nullptr, 0, -11},
      {"[mysql] with a record size", "[mYsQl]db", 0, nullptr, 8, -18},
      {"program", program, 0, nullptr, 0, -11},
      {"link", link, 0, nullptr, 0, -11},
      {"device tag", device, 0, nullptr, 0, -11},
      {"unknown tag", unknownTag, 0, nullptr, 0, -11},
      {"bbx", bbx, 0, nullptr, 0, -11},
      {"plain file", dir_.File("plain"), 0, nullptr, 0, -11},
      {"plain file, mode 0x20", dir_.File("plain"), 0x20, nullptr, 0, -11},
      {"keyed file with a record size", keyed_, 0, nullptr, 10, -11},
      {"character device", "/dev/null", 0, nullptr, 0, -11},
      {"corrupt keyed header", dir_.File("corrupt"), 0, nullptr, 0, -18},
  };
  for (const auto& c : cases) {
    // Set back to 0 before each row, so that a failed open that writes a handle is noticed.
    handle = 0;
    EXPECT_EQ(VelkOpen(service_, &handle, c.path.c_str(), c.recordSize, c.password, nullptr, c.mode),
              c.expected)
        << c.name;
    EXPECT_EQ(handle, 0) << c.name;
    // A failed open leaves nothing behind.
    EXPECT_EQ(EntriesInUse(), 0) << c.name;
    EXPECT_EQ(OpenFilesInList(), 0) << c.name;
    // A call mark left set would make the service look busy to its next call.
    EXPECT_FALSE(velk::testing::RecordOf(service_)->inCall) << c.name;
  }
  EXPECT_EQ(OpenDescriptors(), descriptorsBefore) << "every probed descriptor was closed";
  // Up to the limits the same arguments are accepted.
  EXPECT_EQ(Open(keyed_, 0, password239.c_str()), 100);
  EXPECT_EQ(VelkClose(last_), 1);
  // The entry was freed by the first close, so the same number is now an unknown handle, just as 0
  // is.
  EXPECT_EQ(VelkClose(last_), -184);
  EXPECT_EQ(VelkClose(0), -184);
}

TEST_P(HandleCalls, OpensBothKindsAndReturnsTheRecordLength) {
  EXPECT_EQ(Open(keyed_), 100);
  const int keyedHandle = last_;
  EXPECT_EQ(keyedHandle, velk::HandleBase());
  FileControl* file = FileOf(keyedHandle);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->fileType, velk::store::kKindKeyed);
  EXPECT_EQ(file->handleCount, 1);
  EXPECT_EQ(file->path, keyed_);
  EXPECT_EQ(EntryOf(keyedHandle).service, velk::testing::RecordOf(service_));
  EXPECT_EQ(EntryOf(keyedHandle).channelFlags, 0u);
  EXPECT_EQ(EntryOf(keyedHandle).storedRecordSize, 113);  // 100 + 10 + 3
  EXPECT_FALSE(file->flags & velk::store::kFlagHeaderLocked) << "no lock is kept after the open";

  // The header claims three records although the file ends at 512. The open takes the count as
  // stored. The flag 0x08 goes with the separator byte, which has to arrive in the handle's entry.
  WriteBytes(dir_.File("sep.ind"), IndexedHeaderBytes("[Dqf", 64, 3, 0x08, ';'));
  EXPECT_EQ(Open(dir_.File("sep.ind")), 64);
  FileControl* indexed = FileOf(last_);
  EXPECT_EQ(indexed->fileType, velk::store::kKindIndexed);
  EXPECT_EQ(indexed->recordCount, 3);
  EXPECT_EQ(EntryOf(last_).separator, ';');
  EXPECT_EQ(EntryOf(last_).recordImage.size(), 64u);
  // The position starts just behind the 512 header bytes, where record 0 begins.
  EXPECT_EQ(EntryOf(last_).byteOffset, 512);
  EXPECT_EQ(OpenFilesInList(), 2);
  EXPECT_EQ(velk::store::FirstOpenFile(), file) << "in the order opened";

  // Read before the close, while the entry still leads to the file control.
  const int fd = indexed->descriptor;
  EXPECT_EQ(VelkClose(last_), 1);
  EXPECT_FALSE(DescriptorOpen(fd));
  EXPECT_EQ(VelkClose(keyedHandle), 1);
  EXPECT_EQ(OpenFilesInList(), 0);
}

TEST_P(HandleCalls, OlderMagicsOpenAndTheirBytesStayUnchanged) {
  std::vector<uint8_t> header = KeyedHeaderBytes(KeyedSpec{.recordLength = 40, .keyLength = 4});
  // Replaces only the first four bytes, so the rest of the tag still tells the kind. The bytes are
  // compared again after the close because an open must not rewrite an older magic as a newer one.
  std::memcpy(header.data(), "[Sbb", 4);
  WriteBytes(keyed_, header);
  EXPECT_EQ(Open(keyed_), 40);
  EXPECT_EQ(FileOf(last_)->fileType, velk::store::kKindKeyed);
  EXPECT_EQ(VelkClose(last_), 1);
  EXPECT_EQ(ReadBytes(keyed_, 0, 8), std::vector<uint8_t>(header.begin(), header.begin() + 8));

  WriteBytes(indexed_, IndexedHeaderBytes("[Sbb", 20, 0));
  EXPECT_EQ(Open(indexed_), 20);
  EXPECT_EQ(VelkClose(last_), 1);
}

// One file control and one descriptor serve all handles of a file, while buffers and position
// belong to the handle. The first close therefore only lowers the count from 2 to 1, and the last
// one closes the descriptor and takes the file off the list.
TEST_P(HandleCalls, HandlesOfOneFileShareOneFileControl) {
  const int other = velk::testing::CreateLocalService();
  ASSERT_EQ(Open(keyed_), 100);
  const int first = last_;
  int second = 0;
  ASSERT_EQ(VelkOpen(other, &second, keyed_.c_str(), 0, nullptr, nullptr, 0), 100);
  EXPECT_NE(first, second);
  FileControl* file = FileOf(first);
  EXPECT_EQ(FileOf(second), file) << "across services too";
  EXPECT_EQ(file->handleCount, 2);
  EXPECT_EQ(OpenFilesInList(), 1);
  // Each handle has its own buffers.
  EXPECT_NE(EntryOf(first).engineState, EntryOf(second).engineState);
  EXPECT_EQ(EntryOf(second).recordImage.size(), size_t(file->recordImageSize));

  const int fd = file->descriptor;
  EXPECT_EQ(VelkClose(first), 1);
  EXPECT_EQ(file->handleCount, 1);
  EXPECT_EQ(velk::store::FirstOpenFile(), file);
  EXPECT_TRUE(DescriptorOpen(fd)) << "the file stays open for its other handle";
  EXPECT_EQ(VelkClose(first), -184);
  EXPECT_EQ(VelkClose(second), 1);
  EXPECT_EQ(OpenFilesInList(), 0);
  EXPECT_FALSE(DescriptorOpen(fd));
  EXPECT_EQ(EntriesInUse(), 0);
}

TEST_P(HandleCalls, SharingFollowsTheFileNotTheName) {
  ASSERT_EQ(Open(keyed_), 100);
  const int first = last_;
  ASSERT_EQ(::link(keyed_.c_str(), dir_.File("hard.dat").c_str()), 0);
  ASSERT_EQ(::symlink(keyed_.c_str(), dir_.File("soft.dat").c_str()), 0);
  ::mkdir(dir_.File("sub").c_str(), 0700);
  // A hard link, a symbolic link and a path through a subdirectory all lead to the same file, so
  // comparing path strings would miss them. With the first open that makes four handles on one
  // control.
  for (const std::string& alias :
       {dir_.File("hard.dat"), dir_.File("soft.dat"), dir_.File("sub/../cust.dat")}) {
    ASSERT_EQ(Open(alias), 100) << alias;
    EXPECT_EQ(FileOf(last_), FileOf(first)) << alias;
  }
  EXPECT_EQ(FileOf(first)->handleCount, 4);

  // Names that differ only in case are different files here.
  WriteBytes(dir_.File("CUST.DAT"), KeyedHeaderBytes(KeyedSpec{.recordLength = 30}));
  ASSERT_EQ(Open(dir_.File("CUST.DAT")), 30);
  EXPECT_NE(FileOf(last_), FileOf(first));
  EXPECT_EQ(OpenFilesInList(), 2);
  // Entries are handed out from the lowest free one, so the five handles, four on the first file
  // and one on the second, are the first five numbers.
  for (int h = velk::HandleBase(); h < velk::HandleBase() + 5; ++h) EXPECT_EQ(VelkClose(h), 1);
  EXPECT_EQ(OpenFilesInList(), 0);
}

TEST_P(HandleCalls, ExclusiveOpensWithinTheProcess) {
  ASSERT_EQ(Open(keyed_, 0x01), 100);
  const int exclusive = last_;
  EXPECT_TRUE(FileOf(exclusive)->flags & velk::store::kFlagExclusiveUse);
  EXPECT_EQ(Open(keyed_), -1);
  EXPECT_EQ(Open(keyed_, 0x01), -1);
  // Another spelling of the path and a read-only request make no difference: the exclusive holder
  // is found by the file's identity.
  EXPECT_EQ(Open(dir_.File("./cust.dat"), 0x04), -1);
  EXPECT_EQ(FileOf(exclusive)->handleCount, 1);
  EXPECT_EQ(VelkClose(exclusive), 1);

  ASSERT_EQ(Open(keyed_), 100);
  const int shared = last_;
  EXPECT_EQ(Open(keyed_, 0x01), -1) << "an exclusive request for an open file";
  EXPECT_EQ(Open(keyed_, 0x08), -1) << "a clear implies an exclusive request";
  EXPECT_EQ(FileOf(shared)->handleCount, 1) << "refused opens count no handle";
  EXPECT_EQ(EntriesInUse(), 1);
  EXPECT_EQ(VelkClose(shared), 1);

  ASSERT_EQ(Open(keyed_, 0x08), 100);
  EXPECT_TRUE(FileOf(last_)->flags & velk::store::kFlagExclusiveUse) << "a clear opens exclusively";
  EXPECT_EQ(Open(keyed_), -1);
  // The refused open just above did not change last_, so this closes the handle opened with the
  // clear.
  EXPECT_EQ(VelkClose(last_), 1);
}

TEST_P(HandleCalls, TheClearBitEmptiesBothKinds) {
  // The header describes a used file: five records, a root at 512 and an end at 512 + 1024 = 1536.
  // The block itself is only filler. After the clear the count and the root must be 0 and the end
  // back at 512.
  std::vector<uint8_t> header = KeyedHeaderBytes(KeyedSpec{.endOfFile = 1536, .updateCount = 9});
  Be32(header, 14, 5);   // RecordCount
  Be32(header, 40, 512);  // root of key 0
  WriteBytes(keyed_, header);
  WriteBytes(keyed_, std::vector<uint8_t>(1024, 0xEE), 512);
  ASSERT_EQ(Open(keyed_, 0x08), 100);
  velk::keyed::KeyPositionTable& positions = velk::keyed::KeyPositionsOf(EntryOf(last_));
  EXPECT_EQ(positions.positions[0].keyValue[0], velk::keyed::kBeforeFirstEntry);
  ASSERT_EQ(VelkClose(last_), 1);
  const std::vector<uint8_t> disk = ReadBytes(keyed_, 0, 256);
  EXPECT_EQ(velk::store::testing::ReadBe32(&disk[14]), 0u) << "RecordCount";
  EXPECT_EQ(velk::store::testing::ReadBe32(&disk[32]), 512u) << "EndOfFile";
  EXPECT_EQ(velk::store::testing::ReadBe32(&disk[40]), 0u) << "root of key 0";

  WriteBytes(indexed_, IndexedHeaderBytes("[Dqe", 64, 3));
  WriteBytes(indexed_, std::vector<uint8_t>(3 * 64, 0x11), 512);
  ASSERT_EQ(Open(indexed_, 0x08), 64);
  EXPECT_EQ(EntryOf(last_).currentIndex, 0);
  ASSERT_EQ(VelkClose(last_), 1);
  EXPECT_EQ(velk::store::testing::ReadBe32(ReadBytes(indexed_, 14, 4).data()), 0u);
  // Asks for more than the file can hold, so the size returned is the size of the file. It had 512
  // + 3 * 64 = 704 bytes before the clear.
  EXPECT_EQ(ReadBytes(indexed_, 0, 4096).size(), 256u) << "no record limit: only the header is left";
}

TEST_P(HandleCalls, ExclusiveOpensAcrossProcesses) {
  Signal opened, finish;
  // The child makes the exclusive open and reports before the parent tries, so the order is fixed.
  // It keeps the file until told to finish, and the parent waits for its end before expecting
  // success.
  const pid_t child = StartChild([&] {
    int handle = 0;
    const int result = VelkOpen(service_, &handle, keyed_.c_str(), 0, nullptr, nullptr, 0x01);
    opened.Send(result == 100 ? 'y' : 'n');
    finish.Wait();
    return VelkClose(handle) == 1 ? 0 : 1;
  });
  ASSERT_EQ(opened.Wait(), 'y');
  EXPECT_EQ(Open(keyed_), -1) << "held exclusively by another process";
  EXPECT_EQ(Open(keyed_, 0x01), -1);
  EXPECT_EQ(Open(indexed_, 0x01), 64) << "other files are not affected";
  EXPECT_EQ(VelkClose(last_), 1);
  EXPECT_EQ(EntriesInUse(), 0);
  EXPECT_EQ(OpenFilesInList(), 0);
  finish.Send();
  EXPECT_EQ(WaitChild(child), 0);
  ASSERT_EQ(Open(keyed_), 100) << "free again once the other process closed it";

  // This process shares it now; another process cannot have it alone.
  const int refused = WaitChild(StartChild([&] {
    // Goes to the platform layer directly, because the question is whether the system refuses sole
    // use while this process has the file open for sharing.
    const int fd = velk::platform::OpenFile(keyed_.c_str(), velk::platform::Access::kReadWrite,
                                            velk::platform::Share::kNone);
    return fd == -EBUSY ? 0 : 1;
  }));
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(VelkClose(last_), 1);
}

// Both handles share one file control, so the read-only mark must sit in the channel entry. On the
// file it would also stop the handle opened for writing.
TEST_P(HandleCalls, ReadOnlyHandles) {
  ASSERT_EQ(Open(keyed_, 0x04), 100);
  EXPECT_EQ(EntryOf(last_).channelFlags, velk::store::kChannelReadOnly);
  const int readOnly = last_;
  ASSERT_EQ(Open(keyed_), 100);
  EXPECT_EQ(EntryOf(last_).channelFlags, 0u) << "the read-only mode belongs to its handle";
  EXPECT_EQ(VelkClose(last_), 1);
  EXPECT_EQ(VelkClose(readOnly), 1);
}

// Permission bits mean nothing to the superuser, so the access tests run in
// a child process without privileges.
TEST_P(HandleCalls, AccessFollowsThePermissionsOfTheFile) {
  // The child gives up its privileges and must still be able to reach the files inside the
  // directory.
  ASSERT_EQ(::chmod(dir_.File("").c_str(), 0755), 0);
  const std::string readable = dir_.File("readable.dat"), writable = dir_.File("writable.dat"),
                    neither = dir_.File("neither.dat");
  for (const std::string& p : {readable, writable, neither}) {
    WriteBytes(p, KeyedHeaderBytes(KeyedSpec{}));
  }
  ASSERT_EQ(::chmod(readable.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(writable.c_str(), 0222), 0);
  ASSERT_EQ(::chmod(neither.c_str(), 0000), 0);
  // Each step returns its own number, so the status names the first one that went wrong, and 0
  // means that all passed.
  const int status = WaitChild(StartChild([&] {
    // The group goes first, since a process that has given up its user id may no longer change its
    // group. An ordinary user skips the switch and runs the same checks.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 90;
    int handle = 0;
    if (VelkOpen(service_, &handle, readable.c_str(), 0, nullptr, nullptr, 0x08) != -14) return 1;
    if (VelkOpen(service_, &handle, neither.c_str(), 0, nullptr, nullptr, 0) != -14) return 2;
    // A write-only file cannot be read to tell its kind.
    if (VelkOpen(service_, &handle, writable.c_str(), 0, nullptr, nullptr, 0) != -18) return 3;
    // With mode 0 a file that can only be read still opens, and its handle is marked read-only
    // without having asked for it. A clear needs to write, so the same file was refused with -14
    // above.
    if (VelkOpen(service_, &handle, readable.c_str(), 0, nullptr, nullptr, 0) != 100) return 4;
    if (EntryOf(handle).channelFlags != velk::store::kChannelReadOnly) return 5;
    // This open finds the file already open in the process and must still get the mark, although
    // it joins an existing file control.
    int second = 0;
    if (VelkOpen(service_, &second, readable.c_str(), 0, nullptr, nullptr, 0) != 100) return 6;
    if (EntryOf(second).channelFlags != velk::store::kChannelReadOnly) return 7;
    if (VelkClose(second) != 1 || VelkClose(handle) != 1) return 8;
    return EntriesInUse() == 0 && OpenFilesInList() == 0 ? 0 : 9;
  }));
  EXPECT_EQ(status, 0);
}

TEST_P(HandleCalls, TwoHundredFiftyHandlesAtMost) {
  std::vector<int> handles;
  for (int i = 0; i < velk::store::kChannelCount; ++i) {
    // Odd rounds open the keyed file and even ones the indexed file, so 250 handles are 125 on
    // each, the count checked on handles[1] below.
    ASSERT_EQ(Open(i % 2 ? keyed_ : indexed_), i % 2 ? 100 : 64) << i;
    EXPECT_EQ(last_, velk::HandleBase() + i);
    handles.push_back(last_);
  }
  EXPECT_EQ(Open(keyed_), -34);
  // A missing file would give -13, but with a full table the open ends before it looks at the
  // path.
  EXPECT_EQ(Open(dir_.File("none")), -34) << "the free entry is looked for first";
  EXPECT_EQ(FileOf(handles[1])->handleCount, 125);
  EXPECT_EQ(VelkClose(handles[17]), 1);
  ASSERT_EQ(Open(keyed_), 100);
  EXPECT_EQ(last_, handles[17]) << "a handle number comes back with its entry";
  // The list still holds every open handle, because the reopened one received the number of
  // handles[17] again.
  for (int h : handles) EXPECT_EQ(VelkClose(h), 1);
  EXPECT_EQ(OpenFilesInList(), 0);
}

// The service has two handles on one file and one on another. Destroying it must close all three,
// which brings the shared control's count down to zero as well.
TEST_P(HandleCalls, DestroyingTheServiceClosesItsFiles) {
  ASSERT_EQ(Open(keyed_), 100);
  ASSERT_EQ(Open(keyed_), 100);
  ASSERT_EQ(Open(indexed_), 64);
  const int fd = FileOf(last_)->descriptor;
  EXPECT_EQ(VelkDestroyService(service_), 1);
  EXPECT_EQ(EntriesInUse(), 0);
  EXPECT_EQ(OpenFilesInList(), 0);
  EXPECT_FALSE(DescriptorOpen(fd));
}

TEST_P(HandleCalls, LibraryOptionsReachTheStore) {
  ASSERT_EQ(VelkSetLibOption(service_, 4, 9), 1);
  ASSERT_EQ(Open(keyed_), 100);
  // Option 4 sets the number of buffers in the pool of a file opened afterwards.
  EXPECT_EQ(FileOf(last_)->pool.size(), 9u);
  EXPECT_EQ(VelkSetLibOption(service_, 6, 1), -15) << "not while a file is open";
  ASSERT_EQ(VelkClose(last_), 1);

  // Option 6: files are opened without sharing.
  ASSERT_EQ(VelkSetLibOption(service_, 6, 1), 1);
  ASSERT_EQ(Open(keyed_), 100);
  // Even a read-only open that allows full sharing is refused, because the library's own
  // descriptor shares nothing.
  const int fd = velk::platform::OpenFile(keyed_.c_str(), velk::platform::Access::kReadOnly,
                                          velk::platform::Share::kFull);
  EXPECT_EQ(fd, -EBUSY);
  if (fd >= 0) velk::platform::CloseFile(fd);
  EXPECT_EQ(VelkClose(last_), 1);
}

TEST_P(HandleCalls, ClosingAHandleReleasesItsRecordLock) {
  ASSERT_EQ(Open(keyed_), 100);
  const int locker = last_;
  ASSERT_EQ(Open(keyed_), 100);
  // The second handle keeps the file open. Without it, closing the descriptor would drop the lock
  // anyway and the test would not show that the handle's close releases it.
  const int other = last_;
  ASSERT_EQ(velk::FileCall(locker,
                           [](ServiceRecord& call) {
                             velk::store::LockRecord(*call.currentFile, *call.currentChannel, 0x1200);
                             return 1;
                           }),
            1);
  EXPECT_FALSE(RangeFree(keyed_, 0x80001200));
  EXPECT_EQ(VelkClose(locker), 1);
  EXPECT_TRUE(RangeFree(keyed_, 0x80001200));
  EXPECT_EQ(VelkClose(other), 1);
}

// A call that works on the file under the header lock and changes a header
// field, as every update does.
int UpdateCall(int handle, const std::function<void()>& during = [] {}) {
  // FileCall supplies the current file and does the work at the end of the call, and the guard
  // brackets the update inside it. The function passed as during runs between the two ends of the
  // update, where the header lock is held. The result is 1 when nothing raised an error.
  return velk::FileCall(handle, [&](ServiceRecord& call) {
    FileControl& file = *call.currentFile;
    velk::store::UpdateGuard update(file);
    // Gives the update something to write. Each such update raises the count stored at byte 36 by
    // one, which is how the tests below tell whether it reached the disk.
    file.headerDirty = true;
    during();
    update.End();
    return 1;
  });
}

TEST_P(HandleCalls, HeaderLockIsFreeBetweenCallsOfASharedFile) {
  // This child is forked before the file is open here, so that it opens the
  // file on its own.
  Signal go, done;
  const pid_t child = StartChild([&] {
    alarm(60);  // a header lock kept by the parent would hang the child's call
    go.Wait();
    int handle = 0;
    if (VelkOpen(service_, &handle, keyed_.c_str(), 0, nullptr, nullptr, 0) != 100) return 1;
    uint32_t seen = 0;
    const int result = velk::FileCall(handle, [&](ServiceRecord& call) {
      // No matching EndUpdate follows, so only the end of the call can give the lock back. The
      // child checks this right after the call returns.
      velk::store::BeginUpdate(*call.currentFile);
      seen = call.currentFile->seenUpdateCount;
      return 1;
    });
    if (result != 1) return 2;
    if (!RangeFree(keyed_, kHeaderLock)) return 3;  // the child's call gave it back too
    if (VelkClose(handle) != 1) return 4;
    // The parent made one update before it sent the signal, so a child that read the header from
    // disk has seen the count 1.
    return seen == 1 ? 0 : 5;
  });

  ASSERT_EQ(Open(keyed_), 100);
  const int handle = last_;
  bool heldDuring = false;
  // Probes the lock from inside the update. Without this, finding the range free afterwards would
  // also pass if the lock had never been taken.
  ASSERT_EQ(UpdateCall(handle, [&] { heldDuring = !RangeFree(keyed_, kHeaderLock); }), 1);
  EXPECT_TRUE(heldDuring);
  FileControl* file = FileOf(handle);
  EXPECT_FALSE(file->flags & velk::store::kFlagHeaderLocked);
  EXPECT_TRUE(RangeFree(keyed_, kHeaderLock));
  EXPECT_EQ(ReadLe32(ReadBytes(keyed_, 36, 4).data()), 1u) << "the change is on disk";

  go.Send();
  EXPECT_EQ(WaitChild(child), 0);

  // A failing call gives the lock back as well.
  const int failed = velk::FileCall(handle, [&](ServiceRecord& call) {
    velk::store::BeginUpdate(*call.currentFile);
    // Leaves the call by the error path, so the return below is not reached and FileCall gives
    // back -12.
    velk::RaiseError(velk::kErrNotFound);
    return 1;
  });
  EXPECT_EQ(failed, -12);
  EXPECT_TRUE(RangeFree(keyed_, kHeaderLock));
  EXPECT_EQ(VelkClose(handle), 1);
}

TEST_P(HandleCalls, AnOpenThatLoadsTheDirectoryGivesTheHeaderLockBack) {
  // A directory whose head record is alone in its block at 512.
  std::vector<uint8_t> header = KeyedHeaderBytes(KeyedSpec{.endOfFile = 1536});
  // The directory's address is the block's offset plus a slot number: 512 + 1 = 513, the value
  // expected in directoryHead.
  Be32(header, 243, 512 + 1);
  std::vector<uint8_t> block(1024, 0);
  block[0] = 0xFB;
  Be32(block, 1, 512);
  block[5] = 1;
  // The record is 19 bytes: nine zeros, the bytes 19 and 8, and the eight characters of the name.
  // It is placed against the end of the block, at 1024 - 19 = 1005, and the two fields set next
  // are counted back from there, giving 995 and 999.
  const uint8_t head[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 19, 8, '<', 'h', 'e', 'a', 'd', 'e', 'r', '>'};
  std::memcpy(&block[1024 - 19], head, sizeof head);
  Be16(block, 6, 1024 - 19 - 10);
  Be16(block, 8, 1024 - 19 - 6);
  WriteBytes(keyed_, header);
  WriteBytes(keyed_, block, 512);

  ASSERT_EQ(Open(keyed_), 100);
  EXPECT_EQ(FileOf(last_)->directoryHead, 513);
  EXPECT_TRUE(RangeFree(keyed_, kHeaderLock)) << "shared: free when the open returns";
  ASSERT_EQ(VelkClose(last_), 1);

  ASSERT_EQ(Open(keyed_, 0x01), 100);
  EXPECT_TRUE(FileOf(last_)->flags & velk::store::kFlagHeaderLocked) << "exclusive: kept";
  ASSERT_EQ(VelkClose(last_), 1);
  EXPECT_TRUE(RangeFree(keyed_, kHeaderLock));
}

// No other process can look at an exclusive file, so its changes may wait. The count on disk is
// still 0 after the update and becomes 1 with the close, which also gives up the lock.
TEST_P(HandleCalls, AnExclusiveFileKeepsItsLockAndChangesUntilTheClose) {
  ASSERT_EQ(Open(keyed_, 0x01), 100);
  const int handle = last_;
  ASSERT_EQ(UpdateCall(handle), 1);
  FileControl* file = FileOf(handle);
  EXPECT_TRUE(file->flags & velk::store::kFlagHeaderLocked);
  EXPECT_EQ(ReadLe32(ReadBytes(keyed_, 36, 4).data()), 0u) << "still cached";
  EXPECT_EQ(VelkClose(handle), 1);
  EXPECT_EQ(ReadLe32(ReadBytes(keyed_, 36, 4).data()), 1u) << "written by the close";
  EXPECT_TRUE(RangeFree(keyed_, kHeaderLock));
}

TEST_P(HandleCalls, ThreadsOpenAndCloseOneFileTogether) {
  if (GetParam() == 0) GTEST_SKIP() << "one thread per service needs multithreaded mode";
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const int service = velk::testing::CreateLocalService();
      for (int round = 0; round < kRounds; ++round) {
        int first = 0, second = 0;
        // Every third round starts with the indexed file, and the others open the keyed file
        // twice. Threads therefore join and leave one file control while it is sometimes being
        // opened for the first time and sometimes closed for the last.
        const std::string& path = (round + t) % 3 ? keyed_ : indexed_;
        if (VelkOpen(service, &first, path.c_str(), 0, nullptr, nullptr, 0) < 0) ++failures;
        if (VelkOpen(service, &second, keyed_.c_str(), 0, nullptr, nullptr, 0) != 100) ++failures;
        // The second handle is on the keyed file in every round, so 4 threads of 150 rounds make
        // 600 updates. One that overwrote another's header would leave the stored count below 600.
        if (UpdateCall(second) != 1) ++failures;
        if (VelkClose(first) != 1) ++failures;
        if (VelkClose(second) != 1) ++failures;
      }
      if (VelkDestroyService(service) != 1) ++failures;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(EntriesInUse(), 0);
  EXPECT_EQ(OpenFilesInList(), 0);
  EXPECT_EQ(ReadLe32(ReadBytes(keyed_, 36, 4).data()), uint32_t(kThreads * kRounds))
      << "every update of every thread reached the file";
}

INSTANTIATE_TEST_SUITE_P(Modes, HandleCalls, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // The test runner adds this to each test's name and accepts only
                           // letters, digits and underscores there.
                           return info.param ? std::string("Multithreaded")
                                             : std::string("SingleThreaded");
                         });

}  // namespace
