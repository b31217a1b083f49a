/*
 * Computes the checksum bit by bit, without a lookup table.
 */
#include "store/crc16_arc.h"

namespace velk::store {

uint16_t Crc16Arc(const uint8_t* bytes, size_t count, uint16_t crc) {
  for (size_t i = 0; i < count; ++i) {
    crc = static_cast<uint16_t>(crc ^ bytes[i]);
    for (int bit = 0; bit < 8; ++bit) {
      // Low bit first: crc 1 becomes 0xA001, crc 2 becomes 1.
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
  }
  return crc;
}

}  // namespace velk::store
