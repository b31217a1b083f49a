#include "tools/velk/file_layout.h"

#include <vector>

#include "velk.h"

namespace velk::tool {
namespace {

// The creation options reported by item 9 that VelkFileCreate accepts back:
// 0x02, 0x04, 0x10 and 0x100 as they are; 0x80 (separator bits 3 and 4) is
// reported together with 0x40 (bit 4) and stands alone when given back.
unsigned CreatableOptions(unsigned reported) {
  unsigned options = reported & (0x02 | 0x04 | 0x10 | 0x100);
  if (reported & 0x80) {
    options |= 0x80;
  } else {
    options |= reported & 0x40;
  }
  return options;
}

}  // namespace

std::string KeyLayoutText(const Handle& handle) {
  std::vector<char> text(256);
  size_t size = text.size();
  int code = VelkGetKeyLayout(handle.id(), text.data(), &size);
  if (code == -47) {
    text.resize(size);
    code = VelkGetKeyLayout(handle.id(), text.data(), &size);
  }
  Check(code, "VelkGetKeyLayout");
  return std::string(text.data(), size > 0 ? size - 1 : 0);
}

FileLayout ReadLayout(const Handle& handle) {
  FileLayout layout;
  const int kind = handle.Info(VELK_INFO_KIND);
  if (kind != 1 && kind != 2) Fail(handle.path() + ": neither a keyed nor an indexed file");
  layout.kind = kind;
  layout.recordLength = unsigned(handle.Info(VELK_INFO_RECORD_LENGTH));
  layout.maxRecords = unsigned(handle.Info(VELK_INFO_RECORD_LIMIT));
  const int separator = handle.Info(VELK_INFO_SEPARATOR);
  if (kind == 1) {
    layout.keyLength = unsigned(handle.Info(VELK_INFO_KEY_LENGTH));
    layout.blockKB = unsigned(handle.Info(VELK_INFO_BLOCK_KB));
    layout.options = CreatableOptions(unsigned(handle.Info(VELK_INFO_CREATE_OPTIONS)));
    layout.keys = KeyLayoutText(handle);
  }
  // An indexed file reports no creation options: records without a field
  // separator show as separator -1.
  if (kind == VELK_KIND_INDEXED && separator < 0) layout.options |= VELK_CREATE_NO_SEPARATOR;
  layout.separator = (layout.options & 0xC0) != 0 || separator < 0 ? 0 : unsigned(separator & 0xFF);
  return layout;
}

void CreateFile(const Session& session, const std::string& path, const FileLayout& layout) {
  Check(VelkFileCreate(session.service(), path.c_str(), layout.kind, layout.recordLength,
                       layout.keyLength, layout.maxRecords,
                       layout.kind == 1 ? layout.keys.c_str() : nullptr, layout.options,
                       layout.blockKB, static_cast<unsigned char>(layout.separator)),
        "VelkFileCreate " + path);
}

}  // namespace velk::tool
