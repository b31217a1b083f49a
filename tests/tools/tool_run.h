// Running the velk tool from a test as a user would: a child process with
// its standard input, output and error in files, bounded by a time limit.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "temp_dir.h"

namespace velk::testing {

struct ToolResult {
  int status = -1;  // exit status; -1 when the tool did not exit normally
  std::string out;
  std::string err;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs `velk ARGS` in `dir` (arguments are passed through the shell, so
// quote what needs it), with `input` on standard input.
inline ToolResult RunTool(const TempDir& dir, const std::string& args, const std::string& input = "") {
  Spit(dir.File(".in"), input);
  const std::string command = "cd " + dir.path() + " && timeout 120 " VELK_TOOL_PATH " " + args +
                              " <.in >.out 2>.err";
  const int raw = std::system(command.c_str());
  ToolResult result;
  if (raw != -1 && WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
  result.out = Slurp(dir.File(".out"));
  result.err = Slurp(dir.File(".err"));
  return result;
}

}  // namespace velk::testing
