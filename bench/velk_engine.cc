// velk through its public C interface only: one local service, one keyed file
// with the outside key as key 0 and data bytes 1..8 as key 1.
#include <cstring>

#include "engines.h"
#include "velk.h"
#include "workload.h"

namespace velk::bench {
namespace {

// Adapts the library's C calls to the Engine interface: each operation wraps its bytes in
// DataRefs, makes the calls and turns a negative code into a readable error. Open comes first, for
// it starts the library, creates the service and opens the one handle the other methods share;
// Close takes these down in reverse. Reads also move the handle's position, and Scan and AltLookup
// build on that by stepping on with VelkRead. Record data is passed on as views and is not copied
// here.
constexpr int kEndOfFile = -3;  // error 2
constexpr int kNotFound = -12;  // error 11
constexpr int kKeyed = 1;
constexpr unsigned kOptionMapBased = 0x02;
constexpr unsigned kOptionNoSeparator = 0x40;
constexpr int kModeExclusive = 0x01;
constexpr int kReadPlain = 0;
// Key 0 is the 10-byte outside key; key 1 takes 8 bytes of the whole data
// from its first byte. Without the U flag an alternate key admits any number
// of records per value.
constexpr int kBufferOption = 4;  // block buffers of each keyed file opened later
constexpr int kMapOption = 8;     // the file map of keyed files opened later
constexpr const char* kKeyDefinition = "10,[0:1:8]";
constexpr const char* kFileName = "/records.vk";

// Joins the library's text with the call and code, as in "... (VelkOpen returned -12)". Looking up
// the text can fail as well, and the buffer is then not read.
std::string Describe(const char* call, int code) {
  char text[256];
  size_t size = sizeof text;
  std::string message;
  if (VelkGetError(code, text, &size) >= 0) message = text;
  else message = "unknown error";
  return message + " (" + call + " returned " + std::to_string(code) + ")";
}

// Borrows the bytes, so they must outlive the library call. DataRef has a non-const pointer for
// reading and writing alike, hence the cast; the length must fit in 32 signed bits.
DataRef Ref(std::string_view bytes) {
  return DataRef{static_cast<int32_t>(bytes.size()), const_cast<char*>(bytes.data())};
}

// A negative length has to be caught before the cast, which would turn -1 into a huge size.
std::string_view View(const DataRef& ref) {
  if (ref.data == nullptr || ref.length < 0) return {};
  return {static_cast<const char*>(ref.data), static_cast<size_t>(ref.length)};
}

class VelkEngine final : public Engine {
 public:
  explicit VelkEngine(const VelkSettings& settings) : settings_(settings) {}
  ~VelkEngine() override { Close(); }

  // The order matters: options apply to files opened later, so they are set after the service
  // exists but before the file is created or opened. The flags record the stages reached, for
  // Close to undo.
  bool Open(const std::string& directory, bool create) override {
    int code = VelkLibInit(0);
    if (code < 0) return Fail(Describe("VelkLibInit", code));
    initialised_ = true;
    code = VelkCreateService(&service_, nullptr, 0, 0, nullptr, nullptr, nullptr);
    if (code < 0) return Fail(Describe("VelkCreateService", code));
    hasService_ = true;
    if (settings_.buffers >= 0) {
      code = VelkSetLibOption(service_, kBufferOption, settings_.buffers);
      if (code < 0) return Fail(Describe("VelkSetLibOption 4", code));
    }
    if (settings_.noMap) {
      code = VelkSetLibOption(service_, kMapOption, 0);
      if (code < 0) return Fail(Describe("VelkSetLibOption 8", code));
    }
    if (settings_.durable) {
      code = VelkSetLibOption(service_, VELK_LIB_DURABLE, 1);
      if (code < 0) return Fail(Describe("VelkSetLibOption 7", code));
    }
    const std::string path = directory + kFileName;
    if (create) {
      // Gives 0x42 for map-based files and 0x40 for fixed records, the values that VelkDescription
      // prints.
      const unsigned options = kOptionNoSeparator | (settings_.mapBased ? kOptionMapBased : 0);
      code = VelkFileCreate(service_, path.c_str(), kKeyed, kDataLength, kKeyLength, 0, kKeyDefinition,
                            options, 0, 0);
      if (code < 0) return Fail(Describe("VelkFileCreate", code));
    }
    // A result of zero or more is the file's record length, which has to match the workload's data
    // length.
    code = VelkOpen(service_, &handle_, path.c_str(), 0, nullptr, nullptr,
                    settings_.exclusive ? kModeExclusive : 0);
    if (code < 0) return Fail(Describe("VelkOpen", code));
    if (code != kDataLength) return Fail("VelkOpen gave record length " + std::to_string(code));
    hasHandle_ = true;
    return true;
  }

  // Makes the same call as Update; only the last argument differs, 0 here and 1 there. Fail runs
  // only for a negative code, and its result then becomes the method's.
  bool Insert(std::string_view key, std::string_view data) override {
    const DataRef record = Ref(data), keyRef = Ref(key);
    const int code = VelkKeyWrite(handle_, &record, &keyRef, 0);
    return code >= 0 || Fail(Describe("VelkKeyWrite", code));
  }

  // An absent key is an answer and not an error, which the miss workload depends on. *data is set
  // only for kYes and points at the memory the library gave.
  Found Get(std::string_view key, std::string_view* data) override {
    DataRef record{0, nullptr};
    const DataRef keyRef = Ref(key);
    const int code = VelkKeyRead(handle_, &record, &keyRef, 0, kReadPlain);
    if (code == kNotFound) return Found::kNo;
    if (code < 0) {
      Fail(Describe("VelkKeyRead", code));
      return Found::kError;
    }
    *data = View(record);
    return Found::kYes;
  }

  // The first read takes a position and VelkRead steps on from it. A visitor that returns false
  // stops the scan, which still counts as success, so the visitor must keep its own verdict.
  bool Scan(RecordVisitor& visitor) override {
    DataRef record{0, nullptr};
    int code = VelkRecordRead(handle_, &record, 1, 0, kReadPlain);
    // An empty file ends here, successfully and without a visit.
    if (code == kEndOfFile || code == kNotFound) return true;
    if (code < 0) return Fail(Describe("VelkRecordRead", code));
    while (visitor.Visit(View(record))) {
      code = VelkRead(handle_, &record, kReadPlain);
      if (code == kEndOfFile) return true;
      if (code < 0) return Fail(Describe("VelkRead", code));
    }
    return true;
  }

  // A shared handle takes the header lock in every call; VelkFileLock makes
  // it the file's only user for the scan. An exclusive handle already is, and
  // VelkFileUnlock would end its exclusive open, so it has no locked scan.
  bool CanLockFile() const override { return !settings_.exclusive; }

  bool LockedScan(RecordVisitor& visitor) override {
    int code = VelkFileLock(handle_);
    if (code < 0) return Fail(Describe("VelkFileLock", code));
    // The result is held back so that the lock is released after a failed scan too.
    const bool scanned = Scan(visitor);
    code = VelkFileUnlock(handle_);
    // After a failed scan the unlock error is dropped, so the scan's error stays the one reported.
    if (code < 0 && scanned) return Fail(Describe("VelkFileUnlock", code));
    return scanned;
  }

  // Finds the first record of the value through key 1 and steps through its duplicates. No match,
  // the end of the file and a visitor that stops all return true; only a library error returns
  // false.
  bool AltLookup(std::string_view alt, RecordVisitor& visitor) override {
    DataRef record{0, nullptr};
    const DataRef keyRef = Ref(alt);
    int code = VelkKeyRead(handle_, &record, &keyRef, 1, kReadPlain);
    if (code == kNotFound) return true;
    if (code < 0) return Fail(Describe("VelkKeyRead", code));
    // The handle now walks key 1; the run of duplicates ends where the
    // alternate key bytes of the record read change.
    for (;;) {
      const std::string_view data = View(record);
      // The length test comes first so that memcmp cannot read past a short record. With alternate
      // keys A, A, B, a lookup of A visits two records, reads the third and stops without visiting
      // it.
      if (data.size() < alt.size() || std::memcmp(data.data(), alt.data(), alt.size()) != 0) return true;
      if (!visitor.Visit(data)) return true;
      code = VelkRead(handle_, &record, kReadPlain);
      if (code == kEndOfFile) return true;
      if (code < 0) return Fail(Describe("VelkRead", code));
    }
  }

  bool Update(std::string_view key, std::string_view data) override {
    const DataRef record = Ref(data), keyRef = Ref(key);
    const int code = VelkKeyWrite(handle_, &record, &keyRef, 1);
    return code >= 0 || Fail(Describe("VelkKeyWrite", code));
  }

  // Unlike in Get, a missing key is an error here, as its code is negative too.
  bool Remove(std::string_view key) override {
    const DataRef keyRef = Ref(key);
    const int code = VelkKeyRemove(handle_, &keyRef);
    return code >= 0 || Fail(Describe("VelkKeyRemove", code));
  }

  // Releases the handle before its service and the service before the library. Clearing the flags
  // makes a second call, such as the destructor's, do nothing.
  void Close() override {
    if (hasHandle_) VelkClose(handle_);
    if (hasService_) VelkDestroyService(service_);
    if (initialised_) VelkLibShutDown();
    hasHandle_ = hasService_ = initialised_ = false;
  }

 private:
  VelkSettings settings_;
  int service_ = 0;
  int handle_ = 0;
  bool initialised_ = false, hasService_ = false, hasHandle_ = false;
};

}  // namespace

std::unique_ptr<Engine> MakeVelkEngine(const VelkSettings& settings) {
  return std::make_unique<VelkEngine>(settings);
}

// The record length, key length and option words are written out by hand here; only the key
// definition is shared with Open, so a change there needs one here too.
std::string VelkDescription(const VelkSettings& settings) {
  return std::string("keyed file, record length 100, outside key 10, key definition \"") + kKeyDefinition +
         "\", options " + (settings.mapBased ? "0x42 (map-based, no separator)" : "0x40 (fixed-record, no separator)") +
         ", block size chosen by the library; open mode " +
         (settings.exclusive ? "0x01 (exclusive)" : "0 (shared)") + "; read mode 0; library option 4 " +
         (settings.buffers >= 0 ? std::to_string(settings.buffers) : std::string("default (5)")) +
         " block buffers per file" + (settings.noMap ? "; library option 8 off (no file map)" : "") +
         (settings.durable ? "; library option 7 on (durable: synchronised at every changing call)" : "");
}

}  // namespace velk::bench
