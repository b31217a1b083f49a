// A key's name as the key definition text gives it and as the key layout
// text shows it.
#pragma once

#include <string>

namespace velk::keyed {

struct KeyName {
  int key = 0;       // key number
  std::string name;  // the name's bytes, never empty
};

}  // namespace velk::keyed
