// Credentials lines made the way an operator makes them: by the server's
// own `hash-password` command, the password given on stdin.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include "temp_dir.h"

namespace velk::testing {

// One credentials line for `user` (role rw), or "" when the command failed.
inline std::string HashLine(const TempDir& scratch, const std::string& user, const std::string& password) {
  const std::string out = scratch.File("line");
  const std::string command = "printf '%s\\n' '" + password + "' | " VELK_SERVER_PATH " hash-password --user " +
                              user + " > " + out;
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream file(out);
  std::string line;
  std::getline(file, line);
  return line;
}

}  // namespace velk::testing
