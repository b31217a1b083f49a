#include "keyed/key_search.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "keyed/key_value.h"
#include "keyed/key_walk.h"
#include "keyed/record_load.h"
#include "store/file_control.h"
#include "store/update_protocol.h"

namespace velk::keyed {
namespace {

constexpr uint8_t kClimbOnlyWhenExact = 0x40;  // FileFlags bit 6

bool MayClimb(const EngineCall& call, int k, bool exact) {
  if (!KeyHasSuffix(call.tables, k)) return false;
  if (call.file.fileFlags & kClimbOnlyWhenExact) return exact;
  return true;
}

bool OnPath(const KeyPath& path, uint32_t block) {
  for (int i = 0; i < path.depth; ++i) {
    if (path.blocks[i] == block) return true;
  }
  return false;
}

uint32_t RecordOfPointer(int32_t pointer) {
  return static_cast<uint32_t>(-static_cast<int64_t>(pointer));
}

void ForgetLoadedImage(store::FileControl& file) {
  file.loadedImage = nullptr;
  file.loadedData = nullptr;
  file.loadedAddress = 0xFFFFFFFF;
}

}  // namespace

void SetFoundEntry(EngineCall& call, const KeyParameters& key, const KeyBlock& block, int index,
                   bool copyKey) {
  KeyPositionTable& t = call.keys();
  t.foundBlock = block.address();
  t.foundIndex = index;
  t.foundRecord = RecordOfPointer(block.Pointer(index));
  t.foundKeyNumber = static_cast<uint8_t>(key.key);
  if (copyKey) std::memcpy(t.foundKey, block.Value(index), static_cast<size_t>(key.bufferSize));
}

namespace {

int Search(EngineCall& call, int k, const uint8_t* search, bool climb) {
  store::BeginUpdate(call.file);
  KeyPath& path = call.path();
  KeyPositionTable& t = call.keys();
  path.depth = 0;
  const KeyParameters key = KeyParametersOf(call.file, call.tables, k);
  // The search key may be one of the buffers the search fills: it is copied
  // first, on the stack for every key size a definition can give.
  std::array<uint8_t, 512> local;
  std::vector<uint8_t> large;
  const uint8_t* s = local.data();
  if (static_cast<size_t>(key.bufferSize) <= local.size()) {
    std::memcpy(local.data(), search, static_cast<size_t>(key.bufferSize));
  } else {
    large.assign(search, search + key.bufferSize);
    s = large.data();
  }

  if (key.root == 0) {
    t.foundRecord = 0;
    t.foundBlock = 0;
    t.foundIndex = 0;
    t.foundKeyNumber = static_cast<uint8_t>(k);
    std::fill_n(t.foundKey, call.LargestKeyBuffer(), uint8_t{0});
    return kErrNotFound;
  }

  uint32_t b = key.root;
  int comparison = -1;
  // A sound tree meets every block at most once on the way down, climbs
  // included; a block met again means entries that share a child, which
  // could make the climbing endless.
  BlockGuard met;
  for (;;) {
    met.Visit(b);
    KeyBlock block = ReadKeyBlock(call.file, key, b);
    const int count = block.count();
    int c = count;
    int32_t d = 0;
    comparison = -1;
    // The first entry not less than the search key. Entries of a block are
    // in ascending order, so halving finds the entry a scan from the front
    // would; the final comparison is made on that entry itself.
    {
      int low = 0, high = count;
      while (low < high) {
        const int mid = low + (high - low) / 2;
        if (CompareKeyValues(block.Value(mid), s, key.keySize) < 0) {
          low = mid + 1;
        } else {
          high = mid;
        }
      }
      if (low < count) {
        comparison = CompareKeyValues(block.Value(low), s, key.keySize);
        c = low;
        d = block.Pointer(low);
        std::memcpy(t.foundKey, block.Value(low), static_cast<size_t>(key.bufferSize));
      }
    }
    if (c == count && climb && path.depth > 0) {
      // Everything left in this block is below the search key: go on with
      // the next entry of the nearest level above that has one.
      int level = path.depth - 1;
      for (;;) {
        KeyBlock parent = ReadKeyBlock(call.file, key, path.blocks[level]);
        const int next = path.indexes[level] + 1;
        if (next >= 0 && next < parent.count()) {
          b = path.blocks[level];
          c = next;
          d = parent.Pointer(next);
          comparison = CompareKeyValues(parent.Value(next), s, key.keySize);
          std::memcpy(t.foundKey, parent.Value(next), static_cast<size_t>(key.bufferSize));
          break;
        }
        if (level == 0) RaiseCorruption(kErrNoEofFlag);
        --level;
      }
      path.depth = level;  // this level is written again below
    }
    if (path.depth >= kMaxDepth) RaiseCorruption(kErrBadKeyBlockHeader);
    path.blocks[path.depth] = b;
    path.indexes[path.depth] = c;
    ++path.depth;
    if (d <= 0) {
      t.foundBlock = b;
      t.foundIndex = c;
      t.foundRecord = RecordOfPointer(d);
      t.foundKeyNumber = static_cast<uint8_t>(k);
      break;
    }
    if (OnPath(path, static_cast<uint32_t>(d))) RaiseCorruption(kErrWrongKeyBlockAddress);
    b = static_cast<uint32_t>(d);
  }
  if (comparison < 0) std::fill_n(t.foundKey, call.LargestKeyBuffer(), uint8_t{0});
  return comparison == 0 ? 0 : kErrNotFound;
}

}  // namespace

int FindKey(EngineCall& call, int k, const uint8_t* search, bool exact) {
  return Search(call, k, search, MayClimb(call, k, exact));
}

int FindInsertPlace(EngineCall& call, int k, const uint8_t* search) {
  return Search(call, k, search, false);
}

int FindKeyExact(EngineCall& call, int k, const uint8_t* search) {
  const uint8_t length = search[0];
  // Kept before the search, which may overwrite the buffer `search` is.
  const KeyParameters key = KeyParametersOf(call.file, call.tables, k);
  const std::vector<uint8_t> s(search, search + key.bufferSize);
  const int r = FindKey(call, k, s.data(), true);
  if (r == 0) return 0;
  if (!KeyHasSuffix(call.tables, k) || length > key.keySize) return r;
  const uint8_t* found = call.keys().foundKey;
  if (found[0] == length + 4 && std::memcmp(found + 1, s.data() + 1, length) == 0) return 0;
  return kErrNotFound;
}

int CurrentKeyShortcut(EngineCall& call, const uint8_t* search) {
  KeyPositionTable& t = call.keys();
  const KeyParameters key = KeyParametersOf(call.file, call.tables, 0);
  const size_t size = static_cast<size_t>(key.bufferSize);
  // The key built from the record: on the stack for every usual key size.
  std::array<uint8_t, 512> local{};
  std::vector<uint8_t> large;
  std::span<uint8_t> built(local.data(), std::min(size, local.size()));
  if (size > local.size()) {
    large.assign(size, 0);
    built = std::span<uint8_t>(large);
  }

  // Whether record `address` is there and still builds the key `value`.
  auto stillHolds = [&](uint32_t address, const uint8_t* value, bool& stop) {
    if (address == 0 || std::memcmp(value, search, size) != 0) return false;
    stop = true;
    if (!TryLoadRecord(call, address)) return false;
    std::span<const uint8_t> image;
    if (call.file.loadedImage != nullptr) {
      image = std::span<const uint8_t>(call.file.loadedImage, call.fileState.image.size());
    }
    BuildKey(call.tables, call.Format(), 0, image, address, false, built);
    return std::memcmp(built.data(), search, size) == 0;
  };

  bool stop = false;
  if (t.foundKeyNumber == 0 && stillHolds(t.foundRecord, t.foundKey, stop)) return 0;
  if (!stop) {
    KeyPosition& p = t.positions[0];
    if (stillHolds(t.currentRecord, p.keyValue, stop)) {
      t.foundRecord = t.currentRecord;
      t.foundBlock = p.block;
      t.foundIndex = p.index;
      std::memcpy(t.foundKey, p.keyValue, size);
      t.foundKeyNumber = 0;
      return 0;
    }
  }
  ForgetLoadedImage(call.file);
  return kErrNotFound;
}

}  // namespace velk::keyed
