// The interface through which the benchmark drives every engine, velk and
// its peers alike: one call per record operation, nothing batched.
#ifndef VELK_BENCH_ENGINE_H
#define VELK_BENCH_ENGINE_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velk::bench {

// Outcome of a lookup that may legitimately find nothing.
enum class Found { kYes, kNo, kError };

// Receives the data of each record that a scan or an alternate-key lookup
// reaches. Returning false stops the walk early (the walk then reports
// success). The view is valid only during the call.
class RecordVisitor {
 public:
  virtual bool Visit(std::string_view data) = 0;

 protected:
  ~RecordVisitor() = default;
};

// One engine bound to one directory. Keys are kKeyLength bytes, data
// kDataLength bytes, the alternate key is the first kAltLength data bytes.
// Every call returns false (or Found::kError) on failure and leaves the text
// of the failure in error(); an engine that failed may be closed but not
// used further. Views returned by Get stay valid until the next call.
class Engine {
 public:
  virtual ~Engine() = default;

  // Opens the engine's files in `directory`, creating them first when
  // `create` is set (the directory exists and is empty then).
  virtual bool Open(const std::string& directory, bool create) = 0;
  virtual bool Insert(std::string_view key, std::string_view data) = 0;
  virtual Found Get(std::string_view key, std::string_view* data) = 0;
  // Visits every record in ascending primary key order.
  virtual bool Scan(RecordVisitor& visitor) = 0;
  // Whether LockedScan applies: the engine takes its locks per call and can
  // hold the whole file for a batch of calls instead.
  virtual bool CanLockFile() const { return false; }
  // Scan inside one whole-file lock, released at the end.
  virtual bool LockedScan(RecordVisitor&) { return Fail("no whole-file lock"); }
  // Visits every record whose alternate key equals `alt`, in any order.
  virtual bool AltLookup(std::string_view alt, RecordVisitor& visitor) = 0;
  // Replaces the data of a record that exists (the workloads update only
  // those); whether a missing key fails or inserts is the engine's own.
  virtual bool Update(std::string_view key, std::string_view data) = 0;
  // Removes an existing record; a missing key is a failure.
  virtual bool Remove(std::string_view key) = 0;
  // Brings the files up to date on disk (not to stable storage) so that their
  // size can be measured; untimed.
  virtual bool Flush() { return true; }
  // Bytes the engine's data occupies in `directory`.
  virtual uint64_t FileBytes(const std::string& directory);
  virtual void Close() = 0;

  const std::string& error() const { return error_; }

 protected:
  bool Fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  std::string error_;
};

// Sum of the sizes of the regular files in `directory`.
uint64_t DirectoryBytes(const std::string& directory);

}  // namespace velk::bench

#endif  // VELK_BENCH_ENGINE_H
