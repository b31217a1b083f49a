/*
 * Holds the channel table in a function-local static, built on first use.
 */
#include "store/channel.h"

namespace velk::store {

namespace {

std::vector<Channel>& Table() {
  static std::vector<Channel> table(kChannelCount);
  return table;
}

}  // namespace

// Replaces every entry, so pointers to earlier entries dangle.
void SetChannelCapacity(size_t count) { Table() = std::vector<Channel>(count < 1 ? 1 : count); }

std::vector<Channel>& ChannelTable() {
  std::vector<Channel>& table = Table();
  return table;
}

}  // namespace velk::store
