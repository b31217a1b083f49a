/*
 * velk: record-level access to keyed and indexed data files, local or on a
 * remote file server.
 *
 * Return convention. Every function returns 1 (or the non-negative value its
 * comment names) on success and a negative code on failure. The error number
 * is the bitwise complement of the code: -1 is error 0 ("Record/file busy"),
 * -12 is error 11, -99 is error 98 ("Feature not yet implemented").
 * VelkGetError turns a code into the message text.
 *
 * Memory handed out by the library (record data, keys, texts) stays valid
 * until the next call on the same service begins; the caller never frees it.
 *
 * Threads. A service and every handle opened on it belong to the thread that
 * created the service. Pass a non-zero argument to VelkLibInit to share files
 * between services of different threads.
 */
#ifndef VELK_H
#define VELK_H

#include <stddef.h>
#include <stdint.h>

#if defined(VELK_BUILDING_LIBRARY)
#define VELK_API __attribute__((visibility("default")))
#else
#define VELK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A counted byte string through which keys and records pass in and out. */
typedef struct DataRef {
  int32_t length;
  void *data;
} DataRef;

/* Library and services */
VELK_API int VelkLibInit(int multithreaded);
VELK_API int VelkLibShutDown(void);
VELK_API int VelkCreateService(int *service, const char *host, unsigned int port, int useTls,
                               const char *caFile, const char *setupText1, const char *setupText2);
VELK_API int VelkDestroyService(int service);
VELK_API int VelkGetError(int code, char *buffer, size_t *size);
VELK_API int VelkGetLibOption(int service, int option, int *value);
VELK_API int VelkSetLibOption(int service, int option, int value);
VELK_API int VelkGetServiceOption(int service, int option, int *value);
VELK_API int VelkSetServiceOption(int service, int option, int value);

/* File handles */
VELK_API int VelkOpen(int service, int *handle, const char *path, short recordSize,
                      const char *password, const char *remoteText, int mode);
VELK_API int VelkClose(int handle);

/* Record access */
VELK_API int VelkRead(int handle, DataRef *record, int readMode);
VELK_API int VelkKeyRead(int handle, DataRef *record, const DataRef *key, int keyNumber,
                         int readMode);
VELK_API int VelkIndexRead(int handle, DataRef *record, uint64_t index, int readMode);
VELK_API int VelkRecordRead(int handle, DataRef *record, int recordNumber, int keyNumber,
                            int readMode);
VELK_API int VelkGetKey(int handle, DataRef *key, int keyNumber, int which);
VELK_API int VelkKeySeek(int handle, const DataRef *key, int keyNumber);
VELK_API int VelkPositionSeek(int handle, uint64_t position);
VELK_API int VelkGetPosition(int handle, int64_t *position);
VELK_API int VelkGetNextPosition(int handle, int keyNumber, int64_t *position);
VELK_API int VelkGetKeyPosition(int handle, const DataRef *key, int keyNumber,
                                int64_t *position);
VELK_API int VelkGetRecordNumber(int handle, int *recordNumber, int keyNumber);

/* Record update */
VELK_API int VelkWrite(int handle, const DataRef *record, int replace);
VELK_API int VelkKeyWrite(int handle, const DataRef *record, const DataRef *key, int replace);
VELK_API int VelkIndexWrite(int handle, const DataRef *record, uint64_t index, int replace);
VELK_API int VelkRemove(int handle);
VELK_API int VelkKeyRemove(int handle, const DataRef *key);
VELK_API int VelkIndexRemove(int handle, uint64_t index);
VELK_API int VelkRecordRemove(int handle, int recordNumber, int keyNumber);
VELK_API int VelkFlush(int handle);

/* File creation */
VELK_API int VelkFileCreate(int service, const char *path, int kind, unsigned int recordLength,
                            unsigned int keyLength, unsigned int maxRecords,
                            const char *keyDefinition, unsigned int options,
                            unsigned int blockSizeKB, unsigned char separator);

/* Locks and passwords */
VELK_API int VelkFileLock(int handle);
VELK_API int VelkFileUnlock(int handle);
VELK_API int VelkRecordUnlock(int handle);
VELK_API int VelkPasswordSet(int handle, const char *password, size_t length,
                             unsigned char protectionType);
VELK_API int VelkPasswordCopy(int handle, int sourceHandle);
VELK_API int VelkPasswordRemove(int handle);

/* Maintenance and information */
VELK_API int VelkErase(int service, const char *path);
VELK_API int VelkPurge(int handle);
VELK_API int VelkGetFileTime(int handle, uint64_t *time, int which);
VELK_API int VelkSetFileTime(int handle, uint64_t time, int which);
VELK_API int VelkGetFileInfo(int handle, int which, int *value);
VELK_API int VelkGetDictionaryInfo(int handle, void *buffer, size_t *size, int which);
VELK_API int VelkDictionaryRead(int handle, int element, void *buffer, size_t *size);
VELK_API int VelkDictionaryWrite(int handle, int element, const void *data, int length);
VELK_API int VelkDictionaryRemove(int handle, int element);
VELK_API int VelkGetKeyLayout(int handle, char *buffer, size_t *size);
VELK_API int VelkGetRawKeyLayout(int handle, void *buffer, size_t *size);
VELK_API int VelkExecuteDirection(int handle, int steps);

#ifdef __cplusplus
}
#endif

#endif /* VELK_H */
