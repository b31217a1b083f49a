// Setting, copying and removing the password of a keyed file: writes a new
// password entry (format in password_entry.h) into the file's directory.
//
// The password bytes passed in are never logged or printed.
// Thread safety: works on a FileControl owned by the calling thread; the
// caller has checked that the file is keyed and held exclusively.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::store {

struct FileControl;

inline constexpr int kPasswordModeCopy = -2;
inline constexpr int kPasswordModeRemove = -1;

// Writes the file's new password entry, as one update (StartOperation,
// BeginUpdate ... EndUpdate):
//   mode 0..3  a password of that protection type made of the `length` bytes
//              at `bytes` (the call's password text); with no bytes the
//              password item is empty and the file has no password;
//   mode -2    a copy of another file's password item (`length` bytes at
//              `bytes`: type byte and scrambled characters);
//   mode -1    removal: an empty password item.
// The first password entry of the chain (position 1 or more) is rewritten in
// place of its old item 3 and check item, every other item kept; without one
// a new entry is appended after the last record, and a file without a
// directory first gets its head record. The check value is computed with
// this file's CreationStamp. Afterwards the PasswordState holds what the
// directory load would find, and ExtraFlags bit 2 is set for types 2 and 3
// and cleared otherwise (a file left without a password counts as type -1).
// Errors: 46 for a password item longer than 255 bytes or an entry that does
// not fit a directory block; those of the directory (PutDirectoryRecord,
// ReadRecordAt) and of the update protocol. On failure the PasswordState
// and ExtraFlags are unchanged.
void ChangePassword(FileControl& file, int mode, const uint8_t* bytes, size_t length);

}  // namespace velk::store
