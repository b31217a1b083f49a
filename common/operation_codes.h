// The operation codes of the remote file-server protocol: the u16 at offset 6
// of every request frame. The codes of the calls follow the alphabetical order
// of the calls' names, except GetFileTime, which has the last code.
#pragma once

#include <cstdint>

namespace velk::framing {

enum OperationCode : uint16_t {
  kOpClose = 0,
  kOpDictionaryRead = 1,
  kOpDictionaryRemove = 2,
  kOpDictionaryWrite = 3,
  kOpErase = 4,
  kOpExecuteDirection = 5,
  kOpFileCreate = 6,
  kOpFileLock = 7,
  kOpFileUnlock = 8,
  kOpFlush = 9,
  kOpGetDictionaryInfo = 10,
  kOpGetFileInfo = 11,
  kOpGetKey = 12,
  kOpGetKeyLayout = 13,
  kOpGetKeyPosition = 14,
  kOpGetLibOption = 15,
  kOpGetNextPosition = 16,
  kOpGetPosition = 17,  // reserved: the client answers it from its own state
  kOpGetRawKeyLayout = 18,
  kOpGetRecordNumber = 19,
  kOpGetServiceOption = 20,
  kOpIndexRead = 21,
  kOpIndexRemove = 22,
  kOpIndexWrite = 23,
  kOpKeepAlive = 24,
  kOpKeyRead = 25,
  kOpKeyRemove = 26,
  kOpKeySeek = 27,
  kOpKeyWrite = 28,
  kOpOpen = 29,
  kOpPasswordCopy = 30,
  kOpPasswordRemove = 31,
  kOpPasswordSet = 32,
  kOpPositionSeek = 33,
  kOpClientSetup = 34,
  kOpPurge = 35,
  kOpRead = 36,
  kOpRecordRead = 37,
  kOpRecordRemove = 38,
  kOpRecordUnlock = 39,
  kOpRemove = 40,
  kOpSetFileTime = 41,
  kOpSetLibOption = 42,
  kOpSetServiceOption = 43,
  kOpWrite = 44,
  kOpGetFileTime = 45,
};

}  // namespace velk::framing
