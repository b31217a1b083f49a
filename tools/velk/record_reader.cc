/*
 * Walks the records of an open file in either direction and copies each one out of the library's
 * memory. Going up, a keyed file relies on the position the library keeps in the handle, and an
 * indexed file on nextIndex_. Going down, Last and UpTo work out a place in key order, AtOrdinal
 * reads it and remembers it in ordinal_, and Previous asks for the place before. The two
 * directions therefore keep separate state, and a walk must continue with the call that belongs to
 * its start.
 */
#include "tools/velk/record_reader.h"

#include <vector>

#include "velk.h"

namespace velk::tool {
namespace {

constexpr int kEndOfFile = VELK_CODE(VELK_E_END_OF_FILE);
constexpr int kNotFound = VELK_CODE(VELK_E_NOT_FOUND);
constexpr int kPlainRead = VELK_READ_PLAIN;
constexpr int kCurrentKey = VELK_KEY_CURRENT;

}  // namespace

std::string CurrentPrimaryKey(const Handle& handle) {
  std::vector<char> buffer(256);
  DataRef key = {int32_t(buffer.size()), buffer.data()};
  int code = VelkGetKey(handle.id(), &key, 0, kCurrentKey);
  if (code == -47) {
    buffer.resize(size_t(key.length));
    // The resize may have moved the buffer, so both the address and the length have to be set
    // again before the second call.
    key = {int32_t(buffer.size()), buffer.data()};
    code = VelkGetKey(handle.id(), &key, 0, kCurrentKey);
  }
  Check(code, "VelkGetKey");
  return std::string(buffer.data(), size_t(key.length));
}

// outsideKey_ is computed from keyed_, so the class must keep declaring keyed_ first. The handle
// is held by reference and must outlive the reader.
RecordReader::RecordReader(const Handle& handle, int keyNumber)
    : handle_(handle), keyNumber_(keyNumber), keyed_(handle.Info(VELK_INFO_KIND) == VELK_KIND_KEYED),
      outsideKey_(keyed_ && handle.Info(VELK_INFO_KEY_LENGTH) > 0) {}

Record CopyRecord(const Handle& handle, const DataRef& record, bool outsideKey) {
  Record result{std::string(), std::string(static_cast<const char*>(record.data), size_t(record.length))};
  // Fetched only after the data has been copied, because this further library call may reuse the
  // memory that record points to.
  if (outsideKey) result.key = CurrentPrimaryKey(handle);
  return result;
}

Record RecordReader::Copy(const DataRef& record) const { return CopyRecord(handle_, record, outsideKey_); }

std::optional<Record> RecordReader::First() {
  if (!keyed_) {
    nextIndex_ = 0;
    return Next();
  }
  return From(std::string());
}

std::optional<Record> RecordReader::From(const std::string& key) {
  DataRef record = {0, nullptr};
  DataRef keyRef = {int32_t(key.size()), const_cast<char*>(key.data())};
  int code = VelkKeyRead(handle_.id(), &record, &keyRef, keyNumber_, kPlainRead);
  // A key that is missing leaves the handle where it would be; the next
  // sequential read returns the record with the next greater key.
  if (code == kNotFound) code = VelkRead(handle_.id(), &record, kPlainRead);
  if (code == kEndOfFile) return std::nullopt;
  Check(code, "VelkKeyRead");
  return Copy(record);
}

std::optional<Record> RecordReader::Next() {
  DataRef record = {0, nullptr};
  const int code = keyed_ ? VelkRead(handle_.id(), &record, kPlainRead)
                          : VelkIndexRead(handle_.id(), &record, nextIndex_, kPlainRead);
  if (code == kEndOfFile) return std::nullopt;
  Check(code, keyed_ ? "VelkRead" : "VelkIndexRead");
  // Advances only after a successful read. Keyed files count along, but only VelkIndexRead uses
  // the number.
  ++nextIndex_;
  return Copy(record);
}

std::optional<Record> RecordReader::AtOrdinal(int ordinal) {
  // Ends a descending walk: Previous after place 1 asks for place 0. Last also arrives here with 0
  // when no place can be read.
  if (ordinal < 1) return std::nullopt;
  DataRef record = {0, nullptr};
  const int code = VelkRecordRead(handle_.id(), &record, ordinal, keyNumber_, kPlainRead);
  if (code == kEndOfFile) return std::nullopt;
  Check(code, "VelkRecordRead");
  ordinal_ = ordinal;
  return Copy(record);
}

std::optional<Record> RecordReader::Last() {
  if (!keyed_) Fail("descending order needs a keyed file");
  // The last place is at most the record count (a key whose empty values are
  // left out has fewer entries); find it by halving.
  int high = handle_.Info(VELK_INFO_RECORD_COUNT), low = 0;
  DataRef record = {0, nullptr};
  // Place low is known to be readable, or is 0, and the places above high are past the end. With a
  // count of 5 but three entries, 3 succeeds, 4 hits the end and high drops to 3.
  while (low < high) {
    // Rounding up keeps middle above low; rounding down would repeat forever once high is low + 1.
    const int middle = low + (high - low + 1) / 2;
    const int code = VelkRecordRead(handle_.id(), &record, middle, keyNumber_, kPlainRead);
    if (code == kEndOfFile) {
      high = middle - 1;
    } else {
      Check(code, "VelkRecordRead");
      low = middle;
    }
  }
  // Read again because the last probe may have been a place past the end, and because AtOrdinal
  // sets ordinal_ for Previous.
  return AtOrdinal(low);
}

// With the keys 10, 20 and 30, both 20 and the missing 25 give place 2 and so the record 20; 5
// gives place 0 and so nothing.
std::optional<Record> RecordReader::UpTo(const std::string& key) {
  if (!keyed_) Fail("descending order needs a keyed file");
  DataRef record = {0, nullptr};
  DataRef keyRef = {int32_t(key.size()), const_cast<char*>(key.data())};
  const int code = VelkKeyRead(handle_.id(), &record, &keyRef, keyNumber_, kPlainRead);
  if (code != kNotFound) Check(code, "VelkKeyRead");
  // Right after reading the n-th record the place is n; after a missing key
  // it is the count of records below the key.
  int place = 0;
  const int placeCode = VelkGetRecordNumber(handle_.id(), &place, keyNumber_);
  // End of file here is taken to mean that the key lies above the last record, which is then the
  // answer.
  if (placeCode == kEndOfFile) return Last();
  Check(placeCode, "VelkGetRecordNumber");
  return AtOrdinal(place);
}

// Needs an earlier Last or UpTo, since ordinal_ starts at 0 and yields nothing. Past the first
// record ordinal_ stays 1, so further calls also return nothing.
std::optional<Record> RecordReader::Previous() { return AtOrdinal(ordinal_ - 1); }

}  // namespace velk::tool
