/*
 * Holds the one process-wide settings object, built on first use.
 */
#include "store/store_settings.h"

namespace velk::store {

StoreSettings& Settings() {
  static StoreSettings settings;
  return settings;
}

}  // namespace velk::store
