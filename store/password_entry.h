// The password entry of a keyed file's directory, its check value, and the
// password check made when a keyed file is opened.
//
// Password entry: a directory entry at a positive position of the chain,
// made of items, each one length byte L followed by L bytes:
//   item 1   03 "EXT"          name item ("EXT" compared without regard to case)
//   item 2   00                empty item
//   item 3   L, L bytes        password item: byte 0 the protection type (0..3),
//                              bytes 1..L-1 the password's characters, each
//                              XORed with kScrambleMask; L = 0: no password
//   item 4   02, hi, lo        check value, big-endian
//   item 5.. kept unchanged when the password changes
//
// Check value: CRC-16/ARC (crc16_arc.h) over the four bytes of the name item,
// then one byte K (the number of password item bytes that count: the item's
// length, at most 9) and those K bytes, then the file's CreationStamp (header
// bytes 232..235, in file order). A password entry copied byte for byte into
// another file therefore fails the check there.
//
// Protection types, without the right password:
//   0  the file cannot be opened
//   1  the file can be opened read-only only
//   2  as 0; ExtraFlags bit 2 is set while the password is in place
//   3  as 1; ExtraFlags bit 2 is set while the password is in place
// Record data is stored unchanged whatever the type: the scrambling belongs to
// the file format and gives no secrecy. A password and its item are never
// logged, printed or put into an error text by this library.
//
// Only the first eight characters of a password count: the loaded item holds
// at most 9 bytes (type and eight characters), and a given password is cut to
// eight characters.
//
// Thread safety: these work on a FileControl owned by the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/password_state.h"

namespace velk::store {

struct FileControl;

// The one-byte mask every password character is XORed with, in every file.
inline constexpr uint8_t kScrambleMask = 0xA5;

// Password characters that count, and the item bytes kept in PasswordState.
inline constexpr size_t kPasswordCharactersThatCount = 8;
inline constexpr size_t kPasswordItemBytesThatCount = 9;

// The name item that opens a password entry (0x03, "EXT").
inline constexpr size_t kPasswordNameBytes = 4;

// Whether `entry` is a password entry: name item of length 3 reading "EXT"
// without regard to case.
bool IsPasswordEntry(const uint8_t* entry, size_t length);

// The check value over `name` (the entry's first four bytes), the first
// min(itemLength, 9) bytes of `item` preceded by that count, and `stamp` (the
// four CreationStamp bytes in file order).
uint16_t PasswordCheckValue(const uint8_t* name, const uint8_t* item, size_t itemLength,
                            const uint8_t* stamp);

// Loads the password item of entry `entry` (a password entry) into `state`
// (item: its first up to 9 bytes; itemLength: their number; an entry without
// a whole item 3 loads as no password) and verifies its check value against
// the file's CreationStamp. The stored value is item 4: its first two bytes
// big-endian; a one-byte item 4 gives its byte as the high byte; without item
// 4, or with an empty one, 0. `protectionType` is left alone.
// Errors: 61 when the values differ (`state` may be partly filled then).
void CheckPasswordEntry(const FileControl& file, const uint8_t* entry, size_t length,
                        PasswordState& state);

// The password check of an open. `password` (null: none given) has `length`
// bytes; only its first eight count. The file's type is item byte 0 when the
// file has a password item, else -1. The password matches when it is as long
// as the stored one and equal to it once scrambled; an empty or missing
// password matches only a file without password. Without a match, types 0
// and 2 fail, types 1 and 3 fail unless `readOnlyOpen`, other types go on.
// On success protectionType becomes the type. Errors: 53.
void CheckOpenPassword(FileControl& file, const char* password, size_t length, bool readOnlyOpen);

}  // namespace velk::store
