#include "tools/velk/record_writer.h"

#include "velk.h"

namespace velk::tool {

RecordWriter::RecordWriter(const Handle& handle)
    : handle_(handle), keyed_(handle.Info(VELK_INFO_KIND) == VELK_KIND_KEYED),
      outsideKey_(keyed_ && handle.Info(VELK_INFO_KEY_LENGTH) > 0),
      continued_(keyed_ && (handle.Info(VELK_INFO_CREATE_OPTIONS) & VELK_CREATE_CONTINUED) != 0),
      recordLength_(size_t(handle.Info(VELK_INFO_RECORD_LENGTH))) {}

int RecordWriter::WritePart(const Record& record, const std::string& part, bool replace) {
  const DataRef data = {int32_t(part.size()), const_cast<char*>(part.data())};
  if (!keyed_) return VelkIndexWrite(handle_.id(), &data, nextIndex_++, 1);
  if (!outsideKey_) return VelkWrite(handle_.id(), &data, replace ? 1 : 0);
  const DataRef key = {int32_t(record.key.size()), const_cast<char*>(record.key.data())};
  return VelkKeyWrite(handle_.id(), &data, &key, replace ? 1 : 0);
}

int RecordWriter::Write(const Record& record, bool replace) {
  if (!continued_ || recordLength_ == 0 || record.data.size() <= recordLength_)
    return WritePart(record, record.data, replace);
  // A write stores the parts set aside and its own data, and leaves the
  // stored record's first part in the handle's record buffer: one part can
  // be set aside before the write that stores the record, so at most two
  // record lengths can be written.
  if (record.data.size() > 2 * recordLength_) return VELK_CODE(VELK_E_STRING_LENGTH);
  int code = WritePart(record, record.data.substr(0, recordLength_), replace);
  if (code >= 0) code = VelkFlush(handle_.id());
  if (code < 0) return code;
  return WritePart(record, record.data.substr(recordLength_), true);
}

}  // namespace velk::tool
