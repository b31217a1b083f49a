/*
 * Reads a range of stored bytes through a stream opened for each call.
 */
#include "tools/velk/raw_file.h"

#include <fstream>

namespace velk::tool {

std::string RawBytes(const std::string& path, uint64_t offset, size_t count) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(count, '\0');
  in.seekg(std::streamoff(offset));
  in.read(bytes.data(), std::streamsize(count));
  // A short read puts the stream in a failed state; gcount then tells how many bytes arrived, 0 if
  // the open failed.
  bytes.resize(in ? count : size_t(in.gcount()));
  return bytes;
}

}  // namespace velk::tool
