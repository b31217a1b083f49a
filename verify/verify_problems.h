// The problem list of one verification run: the first problems in the order
// they were found, each one line naming where it is ("key 1 block
// 0x00000A00", "record 0x00001203", "header") and what is wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velk::keyed::verify {

class ProblemLog {
 public:
  explicit ProblemLog(size_t limit) : limit_(limit) {}

  // Records one problem; lines past the limit are counted but not kept.
  void Add(const std::string& where, const std::string& what);

  size_t count() const { return count_; }
  const std::vector<std::string>& lines() const { return lines_; }
  std::vector<std::string> TakeLines() { return std::move(lines_); }

 private:
  size_t limit_;
  size_t count_ = 0;
  std::vector<std::string> lines_;
};

// "0x0000A3F0": addresses are written with eight hex digits throughout, so
// that one address reads the same in every line.
std::string Hex(uint32_t value);

// The usual places.
std::string KeyBlockPlace(int key, uint32_t block);
std::string RecordPlace(uint32_t address);
std::string BlockPlace(uint32_t block);

}  // namespace velk::keyed::verify
