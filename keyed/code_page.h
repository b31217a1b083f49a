// Byte translations of Windows code page 1252 applied to key segments: upper
// case (segment flag C), lower case (L) and accent folding (T).
//
// The tables are part of the file format: a key value stored in a file was
// translated with exactly these tables, so changing one entry would make
// existing keys unfindable. They are constant data, safe to read from any
// thread.
#pragma once

#include <array>
#include <cstdint>

namespace velk::keyed {

using ByteTable = std::array<uint8_t, 256>;

// a..z, 0x9A, 0x9C, 0xFF and 0xE0..0xFE (except 0xF7) to their capitals.
extern const ByteTable kUpperCase1252;
// The inverse of kUpperCase1252 over the bytes it changes.
extern const ByteTable kLowerCase1252;
// Accented letters (and 0x8A, 0x9A, 0x9F) to their base letters, keeping case.
extern const ByteTable kFoldAccents1252;

}  // namespace velk::keyed
