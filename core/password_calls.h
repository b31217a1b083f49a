// The local work of the password calls (VelkPasswordSet, VelkPasswordCopy,
// VelkPasswordRemove): their preconditions, in the order the calls check
// them, then the new password entry (store/change_password.h).
//
// Each runs inside the call frame on `call`, whose currentFile and
// currentChannel the handle lookup has set (VelkPasswordCopy: secondFile too,
// through FindSecondChannel). They return 1 and raise on failure. Password
// bytes are never logged or printed.
#pragma once

#include <cstddef>

#include "core/service_record.h"

namespace velk {

// Errors: 13 when the file is not held exclusively (file lock or exclusive
// open) or the handle is read-only; 17 for a file that is not keyed; 46 when
// the password does not fit the scratch area; those of ChangePassword.
// Protection types other than 0..3 count as 0.
int PasswordSetLocal(ServiceRecord& call, const char* password, size_t length, unsigned char protectionType);

// The first file receives the password of the second. Errors: 17 when the
// first file is not keyed; 13 when it has a password already, the first
// handle is read-only or the first file is not held exclusively; 17 when the
// second file is not keyed; 53 when it has no password; those of
// ChangePassword.
int PasswordCopyLocal(ServiceRecord& call);

// Errors: 17 for a file that is not keyed; 13 for a read-only handle, a file
// not held exclusively or a file that holds records; those of ChangePassword.
int PasswordRemoveLocal(ServiceRecord& call);

}  // namespace velk
