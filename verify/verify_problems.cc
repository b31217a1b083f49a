/*
 * Builds the text of problem lines and the place names in them, and keeps count of what is
 * reported.
 */
#include "verify/verify_problems.h"

#include <cstdio>

namespace velk::keyed::verify {

void ProblemLog::Add(const std::string& where, const std::string& what) {
  ++count_;
  // count_ has already risen: with a limit of 2, a third problem gives count_ 3 and two lines.
  if (lines_.size() < limit_) lines_.push_back(where + ": " + what);
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

std::string KeyBlockPlace(int key, uint32_t block) {
  return "key " + std::to_string(key) + " block " + Hex(block);
}

std::string RecordPlace(uint32_t address) { return "record " + Hex(address); }

std::string BlockPlace(uint32_t block) { return "block " + Hex(block); }

}  // namespace velk::keyed::verify
