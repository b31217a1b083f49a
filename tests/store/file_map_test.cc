// The file map under the block cache: trusted loads come from it without a
// read call, growth by another process moves it, and a file shorter than its
// header says (at rest, or cut while mapped) meets error 105, not a signal.
// Clean blocks are read in place and copied only for a change; a block read
// in place stays readable when the map moves or goes or the file is cut.
#include "store/file_map.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/coding.h"
#include "store/block_cache.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/library_settings.h"
#include "store/update_protocol.h"
#include "store_test_support.h"
#include "tests/platform/fault_platform.h"

namespace velk::store {
namespace {

using testing::BlockBytes;
using testing::ErrorOf;
using testing::KeyedSpec;
using testing::MakeKeyedFile;
using testing::OpenKeyed;
using testing::TempDir;
using testing::WriteBytes;
using velk::testing::Fault;
using velk::testing::FaultPlatform;
using velk::testing::ScopedPlatform;

constexpr uint32_t kB = 1024;
constexpr uint32_t kBlocks[] = {512, 512 + kB, 512 + 2 * kB};

class FileMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetSettings();
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> blocks;
    for (uint32_t a : kBlocks) blocks.push_back({a, BlockBytes(kB, 0xFE, a, Fill(a))});
    MakeKeyedFile(path, KeyedSpec{.endOfFile = 512 + 3 * kB}, blocks);
  }
  static uint8_t Fill(uint32_t address) { return static_cast<uint8_t>(address / kB + 0x10); }

  TempDir dir;
  std::string path = dir.File("CUST");
};

TEST_F(FileMapTest, TrustedLoadsNeedNoReadCall) {
  struct Case {
    const char* name;
    bool exclusive;
    int mapOption;
    bool reads;
  };
  const Case cases[] = {
      {"exclusive use", true, 1, false},
      {"shared: the miss takes the header lock, the header comes from the map too", false, 1, false},
      {"map off", true, 0, true},
      {"map off, shared", false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SetOption(kOptionMemoryMap, c.mapOption);
    OpenKeyed f(path);
    if (c.exclusive) f->flags |= kFlagExclusiveUse;
    CheckMappedSize(*f);
    FaultPlatform faults;
    ScopedPlatform use(faults);
    for (uint32_t a : kBlocks) {
      const BlockBuffer& b = ReadBlock(*f, a, kBlockKey);
      EXPECT_EQ(b.data[6], Fill(a)) << a;
      EXPECT_EQ(b.data[kB - 1], Fill(a)) << a;
    }
    EXPECT_EQ(faults.Calls(Fault::kRead) > 0, c.reads);
    UnlockHeader(*f);
  }
}

TEST_F(FileMapTest, GrowthByAnotherProcessIsReadThroughTheMovedMap) {
  OpenKeyed f(path);
  CheckMappedSize(*f);
  ASSERT_EQ(ReadBlock(*f, kBlocks[0], kBlockKey).data[6], Fill(kBlocks[0]));
  UnlockHeader(*f);
  const size_t reserved = f->map.length;
  ASSERT_GT(reserved, 0u) << "mapped at open";

  // Another process appends a block past the reserved address space and
  // counts its update, as its end of call would.
  const uint32_t far = static_cast<uint32_t>((reserved + 8 * kB) / 512 * 512);
  ASSERT_EQ(testing::RunInChild([&] {
              WriteBytes(path, BlockBytes(kB, 0xFE, far, 0x77), far);
              WriteBytes(path, testing::KeyedHeaderBytes(KeyedSpec{.endOfFile = far + kB, .updateCount = 1}));
              return 0;
            }),
            0);

  FaultPlatform faults;
  ScopedPlatform use(faults);
  EXPECT_EQ(ReadBlock(*f, far, kBlockKey).data[6], 0x77);
  EXPECT_EQ(ReadBlock(*f, kBlocks[2], kBlockKey).data[6], Fill(kBlocks[2]));
  EXPECT_GT(f->map.length, reserved);
  EXPECT_EQ(faults.Calls(Fault::kRead), 0) << "served by the moved map";
  UnlockHeader(*f);
}

TEST_F(FileMapTest, FileShorterThanItsHeaderSaysGivesShortBlock) {
  struct Case {
    const char* name;
    uint64_t length;    // the file is cut to this
    bool whileMapped;   // cut after the map covered the whole file, as a clear or roll-back does
  };
  const Case cases[] = {
      {"cut before the last block, at rest", 512 + 2 * kB, false},
      {"cut inside the last block, at rest", 512 + 2 * kB + 100, false},
      {"cut before the last block, while mapped", 512 + 2 * kB, true},
      {"cut inside the last block, while mapped", 512 + 2 * kB + 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.whileMapped) {
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.length)), 0);
    }
    OpenKeyed f(path);
    f->flags |= kFlagExclusiveUse;
    CheckMappedSize(*f);
    ASSERT_NE(f->map.base, nullptr);
    if (c.whileMapped) {
      NoteCutTo(*f, c.length);
      ASSERT_EQ(::ftruncate(f->descriptor, static_cast<off_t>(c.length)), 0);
    }
    EXPECT_EQ(ReadBlock(*f, kBlocks[1], kBlockKey).data[6], Fill(kBlocks[1]));
    EXPECT_EQ(ErrorOf([&] { ReadBlock(*f, kBlocks[2], kBlockKey); }), 105);
  }
}

// Every remap moves the map to another address and unmaps the old one, as
// mremap may do when the address space behind the map is taken.
class MovingRemaps final : public FaultPlatform {
 public:
  int Remap(void** address, size_t oldLength, size_t newLength) override {
    void* target = ::mmap(nullptr, newLength, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (target == MAP_FAILED) return -errno;
    void* moved = ::mremap(*address, oldLength, newLength, MREMAP_MAYMOVE | MREMAP_FIXED, target);
    if (moved == MAP_FAILED) {
      const int e = errno;
      ::munmap(target, newLength);
      return -e;
    }
    *address = moved;
    return 0;
  }
};

bool InMap(const FileControl& f, const BlockBuffer& b) {
  const auto* base = static_cast<const uint8_t*>(f.map.base);
  return b.mapped != nullptr && base != nullptr && b.mapped >= base && b.mapped + b.length <= base + f.map.length;
}

TEST_F(FileMapTest, CleanBlocksAreReadInPlaceAndCopiedOnlyForAChange) {
  // An entry count of 0x0107 puts a non-zero byte into the self-address
  // bytes on disk.
  std::vector<uint8_t> key = BlockBytes(kB, 0xFE, kBlocks[0], 0x21);
  key[4] = 0x01;
  key[5] = 0x07;
  WriteBytes(path, key, kBlocks[0]);
  struct Case {
    const char* name;
    int mapOption;
    bool exclusive;
    bool inPlace;
  };
  const Case cases[] = {
      {"exclusive use", 1, true, true},
      {"shared: the load takes the header lock", 1, false, true},
      {"map off", 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SetOption(kOptionMemoryMap, c.mapOption);
    OpenKeyed f(path);
    if (c.exclusive) f->flags |= kFlagExclusiveUse;
    CheckMappedSize(*f);
    const BlockBuffer& viewed = ViewBlock(*f, kBlocks[0], kBlockKey);
    EXPECT_EQ(InMap(*f, viewed), c.inPlace);
    EXPECT_EQ(viewed.entryCount, 0x0107);
    EXPECT_TRUE(f->flags & kFlagExtendedFormat);
    EXPECT_EQ(viewed.bytes()[6], 0x21);
    EXPECT_EQ(&ViewBlock(*f, kBlocks[0], kBlockKey), &viewed) << "a hit stays in place";

    // Read for a change: the same buffer, now holding the memory form.
    BlockBuffer& changed = ReadBlock(*f, kBlocks[0], kBlockKey);
    ASSERT_EQ(&changed, &viewed);
    EXPECT_EQ(changed.mapped, nullptr);
    EXPECT_EQ(changed.data[4], 0);
    EXPECT_EQ(changed.entryCount, 0x0107);
    changed.data[100] = 0x99;
    changed.dirty = true;
    EXPECT_EQ(ViewBlock(*f, kBlocks[0], kBlockKey).bytes()[100], 0x99) << "the change, not the disk";
    WriteBackBlock(*f, changed);
    const std::vector<uint8_t> disk = testing::ReadBytes(path, kBlocks[0], kB);
    EXPECT_EQ(disk[4], 0x01);
    EXPECT_EQ(disk[5], 0x07);
    EXPECT_EQ(disk[100], 0x99);
    WriteBytes(path, key, kBlocks[0]);
    UnlockHeader(*f);
  }
}

TEST_F(FileMapTest, ABlockReadInPlaceOutlivesAMovedMapAReleaseAndACut) {
  enum class Event { kMove, kRelease, kCut };
  struct Case {
    const char* name;
    Event event;
    bool stillMapped;
  };
  const Case cases[] = {
      {"the map moves as the file grows", Event::kMove, true},
      {"the map goes", Event::kRelease, false},
      {"the file is cut below the block", Event::kCut, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    OpenKeyed f(path);
    f->flags |= kFlagExclusiveUse;
    CheckMappedSize(*f);
    const BlockBuffer& first = ViewBlock(*f, kBlocks[0], kBlockKey);
    const BlockBuffer& last = ViewBlock(*f, kBlocks[2], kBlockKey);
    ASSERT_TRUE(InMap(*f, first));
    ASSERT_TRUE(InMap(*f, last));
    const void* before = f->map.base;
    MovingRemaps moving;
    {
      ScopedPlatform use(moving);
      switch (c.event) {
        case Event::kMove:
          // This process appends beyond the reserved address space.
          NoteWrittenTo(*f, f->descriptor, f->map.length + kB);
          ASSERT_NE(f->map.base, before);
          break;
        case Event::kRelease:
          ReleaseFileMap(*f);
          break;
        case Event::kCut:
          NoteCutTo(*f, kBlocks[2]);
          ASSERT_EQ(::ftruncate(f->descriptor, kBlocks[2]), 0);
          break;
      }
    }
    EXPECT_EQ(InMap(*f, last), c.stillMapped);
    EXPECT_EQ(last.bytes()[6], Fill(kBlocks[2]));
    EXPECT_EQ(last.bytes()[kB - 1], Fill(kBlocks[2]));
    EXPECT_EQ(last.entryCount, ViewBlock(*f, kBlocks[2], kBlockKey).entryCount) << "still the cached block";
    EXPECT_EQ(first.bytes()[6], Fill(kBlocks[0]));
    EXPECT_EQ(InMap(*f, first), c.event != Event::kRelease);
  }
}

TEST_F(FileMapTest, ABlockReadInPlaceBeyondAReloadedEndOfFileIsLoadedAfresh) {
  // Another user cleared and cut the file, and the update count it left
  // equals the one this process saw: only the header's end of file tells.
  OpenKeyed f(path);
  f->flags |= kFlagExclusiveUse;
  CheckMappedSize(*f);
  ASSERT_TRUE(InMap(*f, ViewBlock(*f, kBlocks[2], kBlockKey)));
  ASSERT_EQ(::ftruncate(f->descriptor, kBlocks[2]), 0);
  PutU32(f->header.data() + keyed_header::kEndOfFile, kBlocks[2]);
  EXPECT_EQ(ErrorOf([&] { ViewBlock(*f, kBlocks[2], kBlockKey); }), 105);
  EXPECT_EQ(ViewBlock(*f, kBlocks[1], kBlockKey).bytes()[6], Fill(kBlocks[1]));
}

}  // namespace
}  // namespace velk::store
