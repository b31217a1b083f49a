/*
 * Carries failures as numbers: code raises an Error holding a number, the call frame turns it into
 * a negative return code, and one table gives its text. Operating system errors enter through
 * ErrorNumberOfErrno, which folds some into library numbers and shifts the rest by a base. At the
 * catching end ErrorNumberOfCurrentException reduces whatever was thrown to such a number. The
 * functions share nothing but the constant table and need no set-up call.
 */
#include "core/error.h"

#include <cerrno>
#include <new>

namespace velk {
namespace {

// The number is stored beside the text instead of serving as an index, since the numbers have
// gaps: 61 is followed by 64, and 127 by 180. The text must be static and zero-ended, because
// ErrorText hands out views of it.
struct MessageEntry {
  int number;
  const char* text;
};

// The one message table. Numbers without an entry read "Unknown Error".
constexpr MessageEntry kMessages[] = {
    {0, "Record/file busy"},
    {1, "Logical END-OF-RECORD reached"},
    {2, "END-OF-FILE on read or File full on write"},
    {3, "Input/Output error on file"},
    {4, "Device not ready"},
    {5, "Data error on device or file"},
    {6, "Directory error"},
    {7, "Access out of file boundaries"},
    {8, "Data write error"},
    {9, "Unable to restore calling program"},
    {10, "Illegal pathname specified"},
    {11, "Record not found or Duplicate key on write"},
    {12, "File does not exist (or already exists)"},
    {13, "File access mode invalid"},
    {14, "Invalid I/O request for file state"},
    {15, "Operating system command failed"},
    {16, "File/Disc is full"},
    {17, "Invalid file type or contents"},
    {18, "Program not loaded/Invalid program format"},
    {19, "Program size too large"},
    {20, "Syntax error"},
    {21, "Statement number is invalid"},
    {22, "Invalid compound statement"},
    {23, "Missing/Invalid variable"},
    {24, "Attempt to duplicate a function/variable name"},
    {25, "Invalid call to user function (Non-existent or recursive)"},
    {26, "Variable type invalid"},
    {27, "Unexpected or incorrect WEND, RETURN, WITH or NEXT"},
    {28, "No corresponding FOR for NEXT"},
    {29, "Invalid Mnemonic or position specification"},
    {30, "Statement exceeds system limits (nesting/arguments)"},
    {31, "Memory limits reached -- Increase '-SZ' option"},
    {32, "Invalid or redundant Input/Output option"},
    {33, "Insufficent memory available in system -- try later"},
    {34, "Directive not allowed from COMMAND mode"},
    {35, "Invalid date/time specified"},
    {36, "ENTER parameters don't match those of the CALL"},
    {37, "Directive can only execute in subprogram"},
    {38, "Directive cannot be used within CALLed program"},
    {39, "Invalid record definition"},
    {40, "Divide check or numeric overflow"},
    {41, "Invalid integer encountered (range error or non-integer)"},
    {42, "Subscript out of range/Invalid subscript"},
    {43, "Format mask invalid"},
    {44, "Invalid step value"},
    {45, "Referenced statement invalid"},
    {46, "Length of string invalid"},
    {47, "Substring reference out of string"},
    {48, "Invalid input -- Try again"},
    {49, "<*> Internal program format error <*>"},
    {50, "Reserved for Future use"},
    {51, "Invalid VFU/key load"},
    {52, "Program is password protected"},
    {53, "Invalid password"},
    {54, "Unable to load Error Handler"},
    {55, "Cannot locate statement label"},
    {56, "Duplicate statement label"},
    {57, "No such window defined"},
    {58, "Line(s) in GOSUB/FOR/WHILE stack"},
    {59, "Invalid directive in function/object definition"},
    {60, "Invalid control argument value"},
    {61, "Authorization failure"},
    {64, "No valid LEX table loaded"},
    {65, "Window element does not exist or already exists"},
    {66, "Program size >64K -- may not run on all environments"},
    {67, "VBX processor reported a failure"},
    {68, "RPC (Remote Process Call) name not found"},
    {69, "No Journalization file open"},
    {70, "EDIT command syntax error"},
    {71, "String not found"},
    {72, "Replacement string will not fit"},
    {73, "No current string defined"},
    {74, "RENUMBER rejected -- Line numbers too large"},
    {75, "Invalid Hex string"},
    {76, "LINE_SWITCH failure - Terminal cannot be switched"},
    {77, "Edit generates no line number"},
    {78, "Invalid MSK specification"},
    {79, "Invalid FORMAT specification"},
    {80, "Invalid key definition, number or name"},
    {81, "Invalid IOLIST specification"},
    {82, "File must be 'LOCKED' before being 'PURGED'"},
    {83, "Invalid statement number range"},
    {84, "No DICTIONARY exists for OPENed file"},
    {85, "Program does not support line numbers.."},
    {86, "Transmission error to device"},
    {87, "MENUBAR definition invalid"},
    {88, "Invalid/unknown property name"},
    {89, "File access denied -- I/O operation pending"},
    {90, "Unable to locate Object class definition"},
    {91, "Class/Object in use"},
    {92, "Invalid CLASS definition"},
    {93, "Already defined within class definition"},
    {94, "Loop in Class inheritance found"},
    {95, "Bad Object Identifier"},
    {96, "Invalid RETURN value"},
    {97, "Version conflict - function not supported"},
    {98, "Feature not yet implemented"},
    {99, "Feature not supported"},
    {100, "No driver for terminal type or library missing"},
    {101, "Notification failure"},
    {103, "Control Interval (CI) error"},
    {104, "Disk I/O error"},
    {105, "Keyed file error (Short key block)"},
    {106, "Keyed file error (Bad key block hdr)"},
    {107, "Keyed file error (Wrong key block addr)"},
    {108, "Keyed file error (Record length invalid)"},
    {109, "Keyed file error (Deleted record chain bad)"},
    {110, "Keyed file error (No EOF flag found)"},
    {111, "Keyed file error (Record data unreadable)"},
    {112, "Keyed file error (Record key size invalid)"},
    {113, "Keyed file error (Variable record offset bad)"},
    {114, "Keyed file error (Physical record address bad)"},
    {115, "File I/O Verification Error"},
    {116, "Invalid field descriptor byte"},
    {117, "Invalid segment number"},
    {118, "Keyed file error (Decompression failed)"},
    {120, "Internal system logic error"},
    {121, "Invalid program format"},
    {122, "Transaction Update Pending -- Use SYSTEM_JRNL SAVE or RESTORE"},
    {123, "The following statement labels cannot be located"},
    {124, "The following statement labels occur more than once"},
    {125, "Improper structure detected"},
    {127, "Break key depressed"},
    {180, "Invalid VelkServer request/response message"},
    {182, "An invalid Velk file service has been passed"},
    {183, "An invalid Velk file handle has been passed"},
    {184, "The Velk library is not active (VelkLibInit has not been called)"},
    {185, "The Velk library is not active (VelkLibShutDown has been called)"},
    {186, "The Velk library has already been activated, or can't be shut down because there are active services"},
    {187, "Velk initialization error associated with multithreading initialization"},
    {188, "Error associated with Velk library resource cleanup"},
    {189, "Unable to create Velk library file mutex"},
    {190, "Unable to destroy Velk library mutex"},
    {191, "Unable to lock Velk file mutex"},
    {192, "Unable to unlock Velk file mutex"},
    {193, "Unable to lock a Velk library resource"},
    {194, "Unable to unlock a Velk library resource"},
    {195, "A parameter passed to a Velk library call is invalid"},
};

constexpr std::string_view kUnknown = "Unknown Error";

}  // namespace

// Every text of the table, and the unknown one, ends in a zero byte.
const char* Error::what() const noexcept { return ErrorText(number_).data(); }

// Scans from the top, so entries may stand in any order; if a number stood twice, the first would
// win. The view points into static storage and stays valid. Pass the error number, not the return
// code: 11 finds its text, while the matching return code -12 gives the unknown one.
std::string_view ErrorText(int number) {
  for (const MessageEntry& entry : kMessages) {
    if (entry.number == number) return entry.text;
  }
  return kUnknown;
}

// Does not return. Inside a call body the throw first unwinds the body's guards, then RunCall
// catches the Error and passes its number to EndFailedCall, which returns the complement: 11
// becomes -12, unless handing on the file ownership fails with another error.
void RaiseError(int number) { throw Error(number); }

// Maps without raising; RaiseErrno is the raising form. The values named in the cases lose their
// identity, while the others can be recovered by subtracting kErrErrnoBase.
int ErrorNumberOfErrno(int errnoValue) {
  switch (errnoValue) {
    case ENOENT:
      return kErrNoSuchFile;
    // POSIX lets fcntl report a lock held by another process as either EACCES or EAGAIN, so both
    // must read as busy. A plain permission refusal therefore reads as busy too.
    case EAGAIN:
    case EACCES:
    case EBUSY:
    case EDEADLK:
      return kErrBusy;
    default:
      // EIO, 5 on Linux, becomes kErrErrnoBase + 5. Zero is not special and gives the base itself,
      // so the value must come from a call that really failed.
      return kErrErrnoBase + errnoValue;
  }
}

// Takes the value as an argument instead of reading errno, so a caller can save it right after the
// failing call and clean up before raising.
void RaiseErrno(int errnoValue) { RaiseError(ErrorNumberOfErrno(errnoValue)); }

// Must be called while an exception is being handled: the bare throw rethrows it into the handlers
// below, and with none in flight std::terminate ends the process. This lets each catch (...) share
// one classification.
int ErrorNumberOfCurrentException() noexcept {
  try {
    throw;
  } catch (const Error& error) {
    return error.number();
  } catch (const std::bad_alloc&) {
    return kErrNoMemory;
  } catch (...) {
    // Other types lose their detail here. Code that needs a more telling number must convert
    // first, as Hold in core/call_frame.cc does with std::system_error.
    return kErrInternal;
  }
}

}  // namespace velk
