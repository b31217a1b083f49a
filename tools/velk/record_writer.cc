#include "tools/velk/record_writer.h"

#include "velk.h"

namespace velk::tool {

RecordWriter::RecordWriter(const Handle& handle)
    : handle_(handle), keyed_(handle.Info(5) == 1), outsideKey_(keyed_ && handle.Info(0) > 0) {}

int RecordWriter::Write(const Record& record, bool replace) {
  const DataRef data = {int32_t(record.data.size()), const_cast<char*>(record.data.data())};
  if (!keyed_) return VelkIndexWrite(handle_.id(), &data, nextIndex_++, 1);
  if (!outsideKey_) return VelkWrite(handle_.id(), &data, replace ? 1 : 0);
  const DataRef key = {int32_t(record.key.size()), const_cast<char*>(record.key.data())};
  return VelkKeyWrite(handle_.id(), &data, &key, replace ? 1 : 0);
}

}  // namespace velk::tool
