// Shared by the fuzz targets: the library initialised once per process with
// one local service, and a scratch directory for the files an input becomes.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "velk.h"

namespace velk::fuzz {

inline int Service() {
  static const int service = [] {
    VelkLibInit(0);
    int s = 0;
    VelkCreateService(&s, nullptr, 0, 0, nullptr, nullptr, nullptr);
    return s;
  }();
  return service;
}

// A path in a directory of this process's own, made once.
inline std::string ScratchPath(const char* name) {
  static const std::string dir = [] {
    char pattern[] = "/tmp/velk-fuzz-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
  return dir + "/" + name;
}

// Removes a file and the rollback journal beside it.
inline void RemoveWithJournal(const std::string& path) {
  ::unlink(path.c_str());
  ::unlink((path + ".vkj").c_str());
}

}  // namespace velk::fuzz
