#include "keyed/record_write.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "base/error.h"
#include "keyed/auto_number.h"
#include "keyed/key_delete.h"
#include "keyed/key_insert.h"
#include "keyed/key_search.h"
#include "keyed/key_value.h"
#include "keyed/key_zero_entry.h"
#include "keyed/record_image.h"
#include "keyed/record_load.h"
#include "keyed/record_locate.h"
#include "keyed/record_store.h"
#include "keyed/start_operation.h"
#include "keyed/write_room.h"
#include "base/coding.h"
#include "store/channel.h"
#include "store/file_control.h"
#include "store/file_header.h"
#include "store/record_locks.h"
#include "store/update_protocol.h"

namespace velk::keyed {
namespace {

namespace kh = store::keyed_header;

constexpr uint8_t kExtraCarryOver = 0x80;  // ExtraFlags bit 7
constexpr size_t kSuffixSize = 4;

using Bytes = std::vector<uint8_t>;

// One key's value (keySize + 1 bytes) held inside the writer, so that the
// values a write builds, compares and inserts cost no heap allocation. The
// key size is a byte, so every key buffer fits.
class KeyBuffer {
 public:
  static constexpr size_t kCapacity = size_t{std::numeric_limits<decltype(KeyDefinition::keySize)>::max()} + 1;

  void Assign(const uint8_t* from, size_t n) {
    if (n > kCapacity) RaiseError(kErrStringLength);
    std::memcpy(bytes_.data(), from, n);
    size_ = n;
  }
  // n zero bytes.
  std::span<uint8_t> Zeroed(size_t n) {
    if (n > kCapacity) RaiseError(kErrStringLength);
    std::fill_n(bytes_.begin(), n, uint8_t{0});
    size_ = n;
    return {bytes_.data(), n};
  }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return size_; }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  uint8_t operator[](size_t i) const { return bytes_[i]; }
  bool operator==(const KeyBuffer& other) const {
    return size_ == other.size_ && std::memcmp(bytes_.data(), other.bytes_.data(), size_) == 0;
  }

 private:
  std::array<uint8_t, kCapacity> bytes_;
  size_t size_ = 0;
};

// The record the write replaces, once known.
struct Existing {
  bool exists = false;
  uint32_t address = 0;
  Bytes image;                // its image as loaded (empty for a keys-only file)
  uint32_t continuation = 0;  // its first continuation piece
};

class Writer {
 public:
  Writer(EngineCall& call, const WriteRequest& request)
      : call_(call),
        request_(request),
        file_(call.file),
        channel_(call.channel),
        t_(call.keys()),
        tables_(call.tables),
        k_(OutsideKeyLength(call.file)),
        dataStart_(k_ + kImagePrefix),
        recordLength_(static_cast<size_t>(std::max(call.file.recordLength, 0))),
        duplicates_(KeyHasSuffix(call.tables, 0)),
        image_(call.channel.recordImage) {}

  void Run();

 private:
  size_t Key0Size() const { return tables_.keys[0].keySize + 1u; }
  size_t KeySize(int i) const { return tables_.keys[i].keySize + 1u; }
  size_t DataLength() const { return GetU16(image_.data() + k_ + 1) & kLengthBits; }
  void SetDataLength(size_t n) {
    PutU16(image_.data() + k_ + 1, static_cast<uint16_t>(n));
    channel_.imageLength = static_cast<int32_t>(dataStart_ + n);
  }
  std::span<const uint8_t> LoadedImage() const {
    if (file_.loadedImage == nullptr) return {};
    return {file_.loadedImage, call_.fileState.image.size()};
  }
  // Builds key i of `image` into `into` and gives it back.
  KeyBuffer& Build(int i, std::span<const uint8_t> image, uint32_t address, bool sequence, KeyBuffer& into) {
    BuildKey(tables_, call_.Format(), i, image, address, sequence, into.Zeroed(KeySize(i)));
    return into;
  }
  // Loads the record at `address` (a failure is raised) and keeps its image.
  void LoadExisting(uint32_t address) {
    if (int r = LoadRecord(call_, address); r != 0) RaiseError(r);
    existing_.exists = true;
    existing_.address = address;
    const std::span<const uint8_t> loaded = LoadedImage();
    existing_.image.assign(loaded.begin(), loaded.end());
    existing_.continuation = file_.continuation;
  }
  void CopyOutsideKey(const Bytes& from) {
    if (k_ == 0 || from.size() < k_ + 1) return;
    std::memcpy(image_.data(), from.data(), k_ + 1);
  }

  void PrepareImage();
  void ChooseKeyZero();
  void KeyFromIndex();
  void KeyFromCaller();
  void KeyWithoutMode();
  void CheckBeforeStoring();
  void CarryOver();
  void CheckUniqueKeys();
  void CheckNewKeyZero();
  void Store();
  void UpdateKeys();

  EngineCall& call_;
  const WriteRequest& request_;
  store::FileControl& file_;
  store::Channel& channel_;
  KeyPositionTable& t_;
  const KeyTables& tables_;
  const size_t k_;
  const size_t dataStart_;
  const size_t recordLength_;
  const bool duplicates_;
  Bytes& image_;

  Bytes rest_;             // pending long data after the main piece
  KeyBuffer v_;            // key 0 of the record (with its sequence number)
  bool fromRecord_ = false;  // v_ is the entry of a known record
  bool sequence_ = false;    // key 0 gets a new sequence number
  Existing existing_;
  KeyBuffer newKey0_;      // key 0 as the written record has it
  KeyBuffer n_, o_;        // scratch values of one key, new and old record
  bool explicitNumber_ = false;
  uint32_t stored_ = 0;
};

void Writer::PrepareImage() {
  const size_t p = StoredRecordSize(file_);
  const size_t wanted = std::max(p, dataStart_ + recordLength_ + kContinuationSize + 1);
  if (image_.size() < wanted) image_.resize(wanted, 0);
  int64_t length = int64_t{channel_.imageLength} - static_cast<int64_t>(dataStart_);
  if (length < 0) length = 0;
  if (static_cast<size_t>(length) > recordLength_) RaiseError(kErrEndOfRecord);

  // Pending long data: the parts set aside, then the data now in the buffer;
  // the first part is the record's own data, the rest goes into pieces.
  std::vector<Bytes>& chain = channel_.stringChain;
  if (!chain.empty()) {
    if (!IsMapBased(file_) || recordLength_ == 0 || !HasLongRecords(file_)) RaiseError(kErrEndOfRecord);
    chain.emplace_back(image_.begin() + static_cast<long>(dataStart_),
                       image_.begin() + static_cast<long>(dataStart_) + length);
    const Bytes first = chain.front();
    if (first.size() > recordLength_) RaiseError(kErrEndOfRecord);
    for (size_t i = 1; i < chain.size(); ++i) rest_.insert(rest_.end(), chain[i].begin(), chain[i].end());
    chain.clear();
    std::copy(first.begin(), first.end(), image_.begin() + static_cast<long>(dataStart_));
    length = static_cast<int64_t>(first.size());
  }
  std::fill(image_.begin() + static_cast<long>(dataStart_) + length, image_.end(), 0);
  SetDataLength(static_cast<size_t>(length));
}

void Writer::KeyFromIndex() {
  const uint64_t address = AddressOfRecordNumber(file_, call_.recordIndex);
  if (address > 0x7FFFFFFF || recordLength_ == 0) RaiseError(kErrNotFound);
  const uint32_t a = static_cast<uint32_t>(address);
  if (AddressHoldsNoRecord(call_, a)) RaiseError(kErrNotFound);
  LoadExisting(a);
  if (!IsLiveRecord(file_, existing_.image.data())) RaiseError(kErrNotFound);
  // The record keeps its outside key; its key 0 entry is found by pointer
  // when key 0 carries sequence numbers the record does not hold.
  CopyOutsideKey(existing_.image);
  if (FindKeyZeroOfRecord(call_, existing_.image, a) != 0) RaiseError(kErrNotFound);
  v_.Assign(t_.foundKey, Key0Size());
  fromRecord_ = true;
}

void Writer::KeyFromCaller() {
  const uint8_t* s = t_.searchKey;
  const size_t length = s[0];
  if (length >= Key0Size()) RaiseError(kErrStringLength);
  const bool pad = call_.Format().padKeys;
  const size_t copied = std::min(length, k_);
  std::fill(image_.begin(), image_.begin() + static_cast<long>(k_ + 1), 0);
  image_[kImageStatus] = static_cast<uint8_t>(pad ? k_ : copied);
  std::memcpy(image_.data() + kImageOutsideKey, s + 1, copied);
  Build(0, image_, 0, false, v_);
}

void Writer::KeyWithoutMode() {
  const bool locked =
      t_.currentRecord != 0 && channel_.lockLength != 0 && channel_.lockAddress == t_.currentRecord;
  if (duplicates_ && locked && recordLength_ > 0) {
    // The rewrite of the record the handle holds locked, as long as the new
    // data keeps its key 0: its own entry, sequence number included.
    const uint32_t current = t_.currentRecord;
    if (int r = LoadRecord(call_, current); r != 0) RaiseError(r);
    const Bytes old(LoadedImage().begin(), LoadedImage().end());
    const uint32_t continuation = file_.continuation;
    CopyOutsideKey(old);
    if (FindKeyZeroOfRecord(call_, old, current) == 0 &&
        KeyZeroPatternOf(call_, image_).Matches(t_.foundKey)) {
      v_.Assign(t_.foundKey, Key0Size());
      fromRecord_ = true;
      existing_ = {true, current, old, continuation};
      return;
    }
  }
  if (k_ > 0) {
    if (duplicates_ && t_.currentRecord != 0 && recordLength_ > 0 &&
        TryLoadRecord(call_, t_.currentRecord) && file_.loadedImage != nullptr) {
      // Values in key 0 carry sequence numbers: the outside key is the one
      // of the handle's current record.
      CopyOutsideKey(Bytes(LoadedImage().begin(), LoadedImage().end()));
    } else {
      // The handle's key 0 position names the key, in stored form; the
      // transformations that undo themselves give back the outside key.
      Bytes p0(t_.positions[0].keyValue, t_.positions[0].keyValue + Key0Size());
      if (p0[0] == kEndLength) RaiseError(kErrNotFound);
      const size_t length = std::min<size_t>(p0[0], k_);
      NormaliseKey(tables_, 0, p0);
      std::fill(image_.begin(), image_.begin() + static_cast<long>(k_ + 1), 0);
      image_[kImageStatus] = static_cast<uint8_t>(length);
      std::memcpy(image_.data() + kImageOutsideKey, p0.data() + 1, std::min(k_, p0.size() - 1));
    }
  }
  Build(0, image_, 0, false, v_);
}

void Writer::ChooseKeyZero() {
  LocateMode mode = call_.mode;
  if (mode == LocateMode::kIndex) {
    KeyFromIndex();
  } else if (mode == LocateMode::kKey && k_ > 0) {
    KeyFromCaller();
  } else {
    if (mode == LocateMode::kKey && !request_.keyInDataAllowed) RaiseError(kErrAccessMode);
    KeyWithoutMode();
  }
  if (k_ == 0) image_[kImageStatus] = 0;
  if (duplicates_ && !fromRecord_) {
    sequence_ = true;
    Build(0, image_, 0, true, v_);
  }
}

void Writer::CarryOver() {
  // The old data is appended whole (no leading fields are skipped), less
  // its trailing zero bytes.
  const std::span<const uint8_t> old(existing_.image);
  if (old.size() < dataStart_) return;
  size_t oldLength = std::min<size_t>(GetU16(old.data() + k_ + 1) & kLengthBits, old.size() - dataStart_);
  while (oldLength > 0 && old[dataStart_ + oldLength - 1] == 0) --oldLength;
  const size_t length = DataLength();
  if (length + oldLength > recordLength_) RaiseError(kErrEndOfRecord);
  std::memcpy(image_.data() + dataStart_ + length, old.data() + dataStart_, oldLength);
  SetDataLength(length + oldLength);
}

void Writer::CheckUniqueKeys() {
  for (int i = 1; i < tables_.keyCount; ++i) {
    if (!(tables_.keys[i].keyFlags & kKeyUnique)) continue;
    KeyBuffer& n = Build(i, image_, 0, false, n_);
    if (n[0] == 0) continue;
    if (existing_.exists && n == Build(i, existing_.image, 0, false, o_)) continue;
    if (n[0] < kSuffixSize) continue;
    n[0] = static_cast<uint8_t>(n[0] - kSuffixSize);
    if (FindKeyExact(call_, i, n.data()) == 0) RaiseError(kErrNotFound);
  }
}

void Writer::CheckNewKeyZero() {
  // Key 0 as the record will have it. A rewrite keeps the entry's sequence
  // number; data that builds another key 0 moves the record to that key,
  // which no other record may have.
  if (!existing_.exists) return;
  if (duplicates_) {
    const KeyZeroPattern pattern = KeyZeroPatternOf(call_, image_);
    newKey0_.Assign(pattern.value.data(), pattern.value.size());
    if (pattern.suffixAt != 0) {
      std::memcpy(newKey0_.data() + pattern.suffixAt, v_.data() + pattern.suffixAt, kSuffixSize);
    }
    return;
  }
  Build(0, image_, existing_.address, false, newKey0_);
  if (newKey0_ == v_) return;
  if (FindKey(call_, 0, newKey0_.data(), true) == 0) RaiseError(kErrNotFound);
}

void Writer::CheckBeforeStoring() {
  // Whether the record exists.
  if (!fromRecord_) {
    if (CurrentKeyShortcut(call_, v_.data()) == 0) {
      LoadExisting(t_.foundRecord);
    } else if (FindKey(call_, 0, v_.data(), true) == 0) {
      LoadExisting(t_.foundRecord);
    }
  }
  if (existing_.exists && (file_.extraFlags & kExtraCarryOver) && request_.carryOver) CarryOver();
  if (HasAutoNumberedSegments(tables_)) {
    explicitNumber_ = AutoNumber(call_, image_, existing_.exists, sequence_).explicitNumber;
  }
  CheckUniqueKeys();
  if (existing_.exists && request_.insertOnly) RaiseError(kErrNotFound);
  CheckNewKeyZero();

  // An insert adds an entry to every key; a rewrite to the keys whose value
  // changes, and to all of them when the record may move to another block.
  RoomNeed need;
  const bool mayMove = existing_.exists && IsMapBased(file_);
  for (int i = 0; i < tables_.keyCount && i < kMaxKeys; ++i) {
    const bool changes =
        !existing_.exists || mayMove ||
        (i == 0 ? !(newKey0_ == v_) : !(Build(i, image_, 0, false, n_) == Build(i, existing_.image, 0, false, o_)));
    need.keyEntries[i] = changes ? 1 : 0;
  }
  need.fixedSlot = !existing_.exists;
  if (recordLength_ > 0) {
    need.recordImages = 1 + static_cast<int>((rest_.size() + recordLength_ - 1) / recordLength_);
  }
  RequireRoom(call_, need);
}

void Writer::Store() {
  // The old pieces go first: the rewrite stores the record with its new
  // continuation, if any.
  if (existing_.exists && existing_.continuation != 0) {
    const uint32_t current = t_.currentRecord, found = t_.foundRecord;
    FreeRecord(file_, channel_, existing_.continuation, false);
    t_.currentRecord = current;
    t_.foundRecord = found;
  }
  file_.continuation = 0;
  if (!rest_.empty()) {
    // The pieces carry the record's status byte and outside key.
    if (channel_.recordCopy.size() < image_.size()) channel_.recordCopy.resize(image_.size());
    std::copy(image_.begin(), image_.end(), channel_.recordCopy.begin());
    file_.continuation = StorePieces(file_, channel_, rest_.data(), rest_.size());
  }
  if (existing_.exists) {
    stored_ = recordLength_ == 0 ? 0 : RewriteRecord(file_, channel_, existing_.address, image_.data());
  } else {
    if (recordLength_ > 0) {
      stored_ = IsMapBased(file_) ? StoreNewMapped(file_, channel_, image_.data())
                                  : StoreNewFixed(file_, channel_, image_.data());
    }
    const int32_t count = GetS32(file_.header.data() + kh::kRecordCount) + 1;
    PutU32(file_.header.data() + kh::kRecordCount, static_cast<uint32_t>(count));
    file_.recordCount = count;
    file_.headerDirty = true;
  }
  t_.foundRecord = stored_;
  t_.currentRecord = stored_;
}

void Writer::UpdateKeys() {
  const uint32_t m = stored_;
  const int32_t pointer = -static_cast<int32_t>(m);
  for (int i = 0; i < tables_.keyCount && i < kMaxKeys; ++i) {
    KeyPosition& position = t_.positions[i];
    position.block = 0;
    position.index = 0;
    const KeyBuffer& n = i == 0 && existing_.exists ? newKey0_ : Build(i, image_, m, sequence_, n_);
    std::memcpy(position.keyValue, n.data(), n.size());
    if (existing_.exists) {
      const uint32_t l = existing_.address;
      const KeyBuffer& o = i == 0 ? v_ : Build(i, existing_.image, l, false, o_);
      if (o == n && (i != 0 || m == l)) continue;
      if ((i == 0 || o[0] != 0) && FindKey(call_, i, o.data(), true) == 0 && t_.foundRecord == l) {
        DeleteEntry(call_, i);
      }
    }
    if (i == 0 || n[0] != 0) {
      FindInsertPlace(call_, i, n.data());
      InsertEntry(call_, i, n.data(), pointer);
    }
  }
}

void Writer::Run() {
  StartOperation(call_);
  store::UpdateGuard update(file_);
  PrepareImage();
  {
    // Until storing begins a failure leaves the file as it was: the counter
    // goes back and the record lock the checks took is released.
    const uint32_t counter = file_.autoIncrement;
    OnFailure undo([&] {
      file_.autoIncrement = counter;
      try {
        store::UnlockRecord(file_, channel_);
      } catch (...) {
        // The error that ends the write is the one to report.
      }
    });
    ChooseKeyZero();
    CheckBeforeStoring();
    undo.Dismiss();
  }
  Store();
  // Every key's value for the sequence number is the one the counter gives
  // now; it is counted below.
  const uint32_t sequenceUsed = file_.autoIncrement + 1;
  UpdateKeys();

  store::UnlockRecord(file_, channel_);
  if (!existing_.exists) {
    file_.headerDirty = true;
    if (!explicitNumber_) file_.autoIncrement += 1;
    // A sequence number is never handed out twice, whatever number a
    // record brought.
    if (sequence_ && file_.autoIncrement < sequenceUsed) file_.autoIncrement = sequenceUsed;
  }
  file_.continuation = 0;
  channel_.channelFlags &= ~store::kChannelPastEnd;
  update.End();
}

}  // namespace

void WriteRecord(EngineCall& call, const WriteRequest& request) {
  call.verb = kVerbWrite;
  Writer(call, request).Run();
}

}  // namespace velk::keyed
