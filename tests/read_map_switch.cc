// Linked into every layer's test program: with VELK_TEST_READ_MAP=off in the
// environment, no file map is made or used in the whole run, so that the
// same suites also cover the positioned-read path.
#include <cstdlib>
#include <cstring>

#include "store/library_settings.h"

namespace {

const bool kMapsOff = [] {
  const char* value = std::getenv("VELK_TEST_READ_MAP");
  const bool off = value != nullptr && std::strcmp(value, "off") == 0;
  velk::store::Settings().mapsOffForTesting.store(off);
  return off;
}();

}  // namespace
