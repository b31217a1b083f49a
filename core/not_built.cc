// Exported functions whose work is not built yet. Each returns -99
// (error 98, "Feature not yet implemented"); none pretends to succeed.
#include "core/error.h"
#include "velk.h"

namespace {
constexpr int kNotBuilt = velk::ReturnCodeOf(velk::kErrNotImplemented);
}

extern "C" {
VELK_API int VelkLibInit(int) { return kNotBuilt; }
VELK_API int VelkLibShutDown(void) { return kNotBuilt; }
VELK_API int VelkCreateService(int*, const char*, unsigned int, int, const char*, const char*, const char*) { return kNotBuilt; }
VELK_API int VelkDestroyService(int) { return kNotBuilt; }
VELK_API int VelkGetLibOption(int, int, int*) { return kNotBuilt; }
VELK_API int VelkSetLibOption(int, int, int) { return kNotBuilt; }
VELK_API int VelkGetServiceOption(int, int, int*) { return kNotBuilt; }
VELK_API int VelkSetServiceOption(int, int, int) { return kNotBuilt; }
VELK_API int VelkOpen(int, int*, const char*, short, const char*, const char*, int) { return kNotBuilt; }
VELK_API int VelkClose(int) { return kNotBuilt; }
VELK_API int VelkRead(int, DataRef*, int) { return kNotBuilt; }
VELK_API int VelkKeyRead(int, DataRef*, const DataRef*, int, int) { return kNotBuilt; }
VELK_API int VelkIndexRead(int, DataRef*, uint64_t, int) { return kNotBuilt; }
VELK_API int VelkRecordRead(int, DataRef*, int, int, int) { return kNotBuilt; }
VELK_API int VelkGetKey(int, DataRef*, int, int) { return kNotBuilt; }
VELK_API int VelkKeySeek(int, const DataRef*, int) { return kNotBuilt; }
VELK_API int VelkPositionSeek(int, uint64_t) { return kNotBuilt; }
VELK_API int VelkGetPosition(int, int64_t*) { return kNotBuilt; }
VELK_API int VelkGetNextPosition(int, int, int64_t*) { return kNotBuilt; }
VELK_API int VelkGetKeyPosition(int, const DataRef*, int, int64_t*) { return kNotBuilt; }
VELK_API int VelkGetRecordNumber(int, int*, int) { return kNotBuilt; }
VELK_API int VelkWrite(int, const DataRef*, int) { return kNotBuilt; }
VELK_API int VelkKeyWrite(int, const DataRef*, const DataRef*, int) { return kNotBuilt; }
VELK_API int VelkIndexWrite(int, const DataRef*, uint64_t, int) { return kNotBuilt; }
VELK_API int VelkRemove(int) { return kNotBuilt; }
VELK_API int VelkKeyRemove(int, const DataRef*) { return kNotBuilt; }
VELK_API int VelkIndexRemove(int, uint64_t) { return kNotBuilt; }
VELK_API int VelkRecordRemove(int, int, int) { return kNotBuilt; }
VELK_API int VelkFlush(int) { return kNotBuilt; }
VELK_API int VelkFileCreate(int, const char*, int, unsigned int, unsigned int, unsigned int, const char*, unsigned int, unsigned int, unsigned char) { return kNotBuilt; }
VELK_API int VelkFileLock(int) { return kNotBuilt; }
VELK_API int VelkFileUnlock(int) { return kNotBuilt; }
VELK_API int VelkRecordUnlock(int) { return kNotBuilt; }
VELK_API int VelkPasswordSet(int, const char*, size_t, unsigned char) { return kNotBuilt; }
VELK_API int VelkPasswordCopy(int, int) { return kNotBuilt; }
VELK_API int VelkPasswordRemove(int) { return kNotBuilt; }
VELK_API int VelkErase(int, const char*) { return kNotBuilt; }
VELK_API int VelkPurge(int) { return kNotBuilt; }
VELK_API int VelkGetFileTime(int, uint64_t*, int) { return kNotBuilt; }
VELK_API int VelkSetFileTime(int, uint64_t, int) { return kNotBuilt; }
VELK_API int VelkGetFileInfo(int, int, int*) { return kNotBuilt; }
VELK_API int VelkGetDictionaryInfo(int, void*, size_t*, int) { return kNotBuilt; }
VELK_API int VelkDictionaryRead(int, int, void*, size_t*) { return kNotBuilt; }
VELK_API int VelkDictionaryWrite(int, int, const void*, int) { return kNotBuilt; }
VELK_API int VelkDictionaryRemove(int, int) { return kNotBuilt; }
VELK_API int VelkGetKeyLayout(int, char*, size_t*) { return kNotBuilt; }
VELK_API int VelkGetRawKeyLayout(int, void*, size_t*) { return kNotBuilt; }
VELK_API int VelkExecuteDirection(int, int) { return kNotBuilt; }
}
