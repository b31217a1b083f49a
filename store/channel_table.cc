#include "store/channel.h"

namespace velk::store {

std::array<Channel, kChannelCount>& ChannelTable() {
  static std::array<Channel, kChannelCount> table;
  return table;
}

}  // namespace velk::store
