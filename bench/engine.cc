/*
 * Adds up the regular files directly inside a directory, without descending into subdirectories;
 * one that cannot be opened counts as 0 bytes.
 */
#include "engine.h"

#include <filesystem>
#include <system_error>

namespace velk::bench {

uint64_t DirectoryBytes(const std::string& directory) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    if (entry.is_regular_file(ec)) total += entry.file_size(ec);
  }
  return total;
}

uint64_t Engine::FileBytes(const std::string& directory) { return DirectoryBytes(directory); }

}  // namespace velk::bench
