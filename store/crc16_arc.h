// CRC-16/ARC: initial value 0, reflected input and output, polynomial 0x8005
// (0xA001 in reflected form), no final XOR. Its standard check value, the CRC
// of the nine ASCII bytes "123456789", is 0xBB3D.
//
// Pure and thread safe. A CRC over several pieces is taken by passing the
// result of one piece as `crc` of the next.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::store {

uint16_t Crc16Arc(const uint8_t* bytes, size_t count, uint16_t crc = 0);

}  // namespace velk::store
