/*
 * velk: record-level access to keyed and indexed data files, local or on a
 * remote file server.
 *
 * Return convention. Every function returns 1 (or the non-negative value its
 * comment names) on success and a negative code on failure. The error number
 * is the bitwise complement of the code (minus the code minus one): -1 is
 * error 0 ("Record/file busy"), -12 is error 11, -99 is error 98 ("Feature
 * not yet implemented"). VelkGetError turns a code into the message text.
 * Codes every call may give besides those listed with it: -34 (out of
 * memory), -121 (internal logic error), -194/-195 (a library mutex could not
 * be taken/released), and the errors of the file engine or the file server.
 *
 * Order of checks. Plain arguments first (-196 for a null pointer or a value
 * out of range, unless the comment names another code), then the service
 * number (-183 when it names no service of the calling thread) or the file
 * handle (-184 when it names no open handle), then the work.
 *
 * Memory handed out by the library (record data, keys, texts) stays valid
 * until the next call on the same service begins, or until the handle is
 * closed; the caller never frees it.
 *
 * Threads. A service and every handle opened on it belong to the thread that
 * created the service; other threads get -183 for the service and, in
 * multithreaded mode, -184 for its handles. Pass a non-zero argument to
 * VelkLibInit to share open files between services of different threads:
 * each call then waits its turn for the file it works on.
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

/* A counted byte string through which keys and records pass in and out. As
 * input it describes the caller's bytes; as a read result it receives the
 * length and address of library-owned bytes (valid as described above). */
typedef struct DataRef {
  int32_t length;
  void *data;
} DataRef;

/* ---- Library and services ---- */

/* Initialises the library, once per process; non-zero `multithreaded`
 * selects multithreaded mode (fixed for the life of the process). Sets the
 * option defaults. 1, or -187 when called a second time (also after a
 * shut-down: the library cannot be initialised again), -188 when the
 * multithreading resources cannot be made. */
VELK_API int VelkLibInit(int multithreaded);

/* Ends the library's use; final. 1; -185 before VelkLibInit; -186 when
 * already shut down; -187 while any service exists (nothing changes, the
 * library stays usable); -189 when a resource cannot be released. */
VELK_API int VelkLibShutDown(void);

/* Creates a service and stores its number (67,108,864 or more, strictly
 * increasing) through `service`. A null `host` or a `port` of 0 makes a
 * local service; otherwise the service is remote and connects to `host`:`port`
 * (low 16 bits), with TLS when `useTls` is non-zero. TLS always verifies
 * the server: its certificate must chain to `caFile` when given (pass a
 * self-signed server's own certificate there), else to the system's trust
 * store, and must name `host`. `setupText1` and `setupText2` go to the server
 * unchanged. The service belongs to the calling thread.
 * 1; -196 null `service`; -185 before VelkLibInit; -186 after
 * VelkLibShutDown; -34 out of memory; -87 the remote set-up failed: no
 * connection, the token refused, or the set-up request refused (no service
 * is made). */
VELK_API int VelkCreateService(int *service, const char *host, unsigned int port, int useTls,
                               const char *caFile, const char *setupText1, const char *setupText2);

/* Closes every handle of the service and destroys it. 1; -183 when no
 * service exists or the number names none of the calling thread's. */
VELK_API int VelkDestroyService(int service);

/* Message text of a return code. Needs no initialised library. A
 * non-negative `code` returns -1 and touches nothing. Otherwise the error
 * number is ~code: with a null `buffer` the number is returned and *size is
 * left alone; else *size (the capacity of `buffer` on entry) becomes the
 * text's length plus one, and the text with its terminating zero is copied
 * and the number returned -- or, when the capacity is too small, nothing is
 * copied and -47 is returned (retry with the size now stored). A null `size`
 * with a buffer gives -196. Numbers without a text read "Unknown Error". */
VELK_API int VelkGetError(int code, char *buffer, size_t *size);

/* Library options (local service; a remote service asks its server):
 *   0 switch, on:  a file may grow past the record count given at creation
 *   1 switch, off: stored and reported only
 *   2 switch, off: clearing a keyed file also cuts it back to 512 bytes
 *   3 switch, off: stored and reported only
 *   4 count 0..20, 5: block buffers kept per file
 *   5 count 0..2000, 0: segment size in megabytes (0: no segment files)
 *   6 switch, off: open files without sharing and take no byte-range locks;
 *     changes only while no file is open in the process
 * VelkGetLibOption stores 0 first, then -1 (switch on), 0 (switch off) or the
 * count. VelkSetLibOption turns a switch on for any non-zero value.
 * 1; -196 null `value` or an option outside 0..6; -183 unknown service;
 * -42 a count out of range; -15 option 6 while a file is open. */
VELK_API int VelkGetLibOption(int service, int option, int *value);
VELK_API int VelkSetLibOption(int service, int option, int value);

/* Service options. A local service has only option 0 (off by default): on, a
 * write that gives a key (VelkKeyWrite) is allowed for a file whose key 0 lies
 * in the record data; off, such a write fails with error 13. The getter
 * stores -1 (on) or 0. 1; -196 null `value` or another option number; -183
 * unknown service. A remote service asks its server. */
VELK_API int VelkGetServiceOption(int service, int option, int *value);
VELK_API int VelkSetServiceOption(int service, int option, int value);

/* ---- File handles ---- */

/* Opens a keyed or indexed file on `service` and stores the new handle
 * through `handle`. `path` at most 511 characters; `recordSize` must be 0 for
 * a local service; `password` (at most 239 characters) or null; `remoteText`
 * goes unchanged to a remote server. `mode` bits: 0x01 exclusive, 0x04
 * read-only handle, 0x08 clear the file after opening (implies 0x01), 0x20
 * take an unrecognised file as a plain file; 0x02, 0x10, 0x40 and 128 or
 * more are refused. Returns the record length (0 or more).
 * -13 null `path` or no such file; -196 null `handle` or a refused mode bit;
 * -183; -34 all 250 handles in use; -54 password too long, or wrong or
 * missing for a protected file (see VelkPasswordSet); -62 the file's
 * password entry does not belong to it; -11 path too long,
 * a directory or a kind of file other than keyed or indexed; -18 a file
 * shorter than 256 bytes; -1 the file is held exclusively, or an exclusive
 * open of a file already open; -14 access mode not possible. */
VELK_API int VelkOpen(int service, int *handle, const char *path, short recordSize,
                      const char *password, const char *remoteText, int mode);

/* Closes a handle; the file itself closes with its last handle. 1; -184. */
VELK_API int VelkClose(int handle);

/* ---- Record access ----
 * Read modes: 0 plain read (-1 when another handle of the process holds a
 * lock on the record), 1 read without testing other handles' locks, 2 read
 * and lock (the handle's previous record lock is released first), 4 find
 * (as 0; a keyed lookup that finds nothing leaves the position unchanged).
 * A record read lands in `record` as length and library-owned address.
 * Key numbers: -1 means the handle's current key. Indexes and positions
 * above 2,147,483,647 and record numbers below 1 give -42; a keyed operation
 * on an indexed file gives -14; a place beyond the file's limits -3. */

/* Next record in the handle's key order (keyed) or by index (indexed).
 * -196 null `record` or `readMode` 4. */
VELK_API int VelkRead(int handle, DataRef *record, int readMode);
/* The record with `key` in key `keyNumber`. -196 null pointer. */
VELK_API int VelkKeyRead(int handle, DataRef *record, const DataRef *key, int keyNumber,
                         int readMode);
/* The record at `index` (keyed: its record number; indexed: its index, 0 is
 * the first). -196 null `record`; -42. */
VELK_API int VelkIndexRead(int handle, DataRef *record, uint64_t index, int readMode);
/* The `recordNumber`-th record (1 = first) in the order of key `keyNumber`.
 * -196 null `record`; -42; -81 key number above the file's last key; -14 a
 * keys-only file. */
VELK_API int VelkRecordRead(int handle, DataRef *record, int recordNumber, int keyNumber,
                            int readMode);
/* Copies a key of key `keyNumber` into key->data (capacity key->length on
 * entry; the key's length on return). `which`: 0 first, 1 current, 2 next,
 * 3 previous, 4 two ahead, 5 last. -196 null `key` or key->data; -100
 * `which` outside 0..5; -47 the buffer is too small (needed length stored in
 * key->length). */
VELK_API int VelkGetKey(int handle, DataRef *key, int keyNumber, int which);
/* Positions the handle on `key` in key `keyNumber`; no record is returned.
 * -196 null `key`. */
VELK_API int VelkKeySeek(int handle, const DataRef *key, int keyNumber);
/* Sets an indexed file's current index; -42; -3 beyond the maximum record
 * count; -14 a keys-only keyed file. */
VELK_API int VelkPositionSeek(int handle, uint64_t position);
/* The handle's current index (no file access). -196 null `position`. */
VELK_API int VelkGetPosition(int handle, int64_t *position);
/* The record number of the record the next sequential read in key
 * `keyNumber` would return (indexed: the current index). -196 null
 * `position`; -3 at the end; -14 a keys-only file. */
VELK_API int VelkGetNextPosition(int handle, int keyNumber, int64_t *position);
/* The record number of the record with `key` in key `keyNumber`. -196 null
 * pointer; -14 not a keyed file. */
VELK_API int VelkGetKeyPosition(int handle, const DataRef *key, int keyNumber,
                                int64_t *position);
/* The place, in the order of key `keyNumber`, of the record the next
 * sequential read would return (right after reading the n-th record: n;
 * indexed: current index plus 1). -196 null `recordNumber`; -3 at the end. */
VELK_API int VelkGetRecordNumber(int handle, int *recordNumber, int keyNumber);

/* ---- Record update ----
 * `replace` 0 refuses to replace an existing record with the same primary
 * key (-12); non-zero replaces it. A read-only handle gives -14; a record
 * longer than the file's record length -2 (nothing written); -196 a null
 * pointer. */

/* Writes the record; its key comes from the data (indexed: at the current
 * index). */
VELK_API int VelkWrite(int handle, const DataRef *record, int replace);
/* Writes the record under `key`. -14 on an indexed file. */
VELK_API int VelkKeyWrite(int handle, const DataRef *record, const DataRef *key, int replace);
/* Writes the record at `index` (keyed: rewrites record number `index`). -42. */
VELK_API int VelkIndexWrite(int handle, const DataRef *record, uint64_t index, int replace);
/* Removes the handle's current record. -14 on an indexed file. */
VELK_API int VelkRemove(int handle);
/* Removes the record with primary key `key`. -14 on an indexed file. */
VELK_API int VelkKeyRemove(int handle, const DataRef *key);
/* Removes record number `index`. -42; -14 on an indexed file. */
VELK_API int VelkIndexRemove(int handle, uint64_t index);
/* Removes the `recordNumber`-th record (1 = first) in key `keyNumber`'s
 * order. -42; -14 on an indexed file. */
VELK_API int VelkRecordRemove(int handle, int recordNumber, int keyNumber);
/* Keyed files with continued records: sets the handle's record data aside
 * for the next write of a long record (nothing is written); -2 for a keyed
 * file without continued records. Indexed files: nothing, 1. */
VELK_API int VelkFlush(int handle);

/* ---- File creation ----
 * Creates a keyed (`kind` 1) or indexed (`kind` 2) file at `path`.
 * `recordLength` at most 64,000; `keyLength` (keyed only) at most 127;
 * `maxRecords` 0 (no limit) up to 2,147,483,647; `keyDefinition` (keyed
 * only; null reads as empty) the key definition text, e.g. "10,[1:1:5]";
 * `options` bits 0x02 map-based layout, 0x04 records may continue in further
 * pieces, 0x10 (keyed only), 0x40 no field separator, 0x80, 0x100; 0x01
 * and 0x08 give -196, 0x20 gives -33; `blockSizeKB` at most 63, 0 lets the
 * library choose; `separator` the records' field separator.
 * 1; -196 null `path`; -183; -100 `kind` not 1 or 2; -42 a value out of
 * range; -14 key length or definition for an indexed file; -33 refused or
 * conflicting options; -21/-47/-42/-76/-81 faults in the key
 * definition; -13 the file exists; -34 no handle free for writing key names
 * (the file exists without them). */
VELK_API int VelkFileCreate(int service, const char *path, int kind, unsigned int recordLength,
                            unsigned int keyLength, unsigned int maxRecords,
                            const char *keyDefinition, unsigned int options,
                            unsigned int blockSizeKB, unsigned char separator);

/* ---- Locks and passwords ---- */

/* Makes the handle the file's only user, in this process and outside it.
 * 1 (also when it already is); -1 other handles of the process have the
 * file open, or another process uses it; -7 not possible after 30 tries. */
VELK_API int VelkFileLock(int handle);
/* Ends VelkFileLock or an exclusive open. 1; -15 the file is not held
 * exclusively; -7 the shared reopen failed. */
VELK_API int VelkFileUnlock(int handle);
/* Releases the handle's record lock, if any. 1. */
VELK_API int VelkRecordUnlock(int handle);
/* Sets the password of a keyed file held exclusively: `length` bytes at
 * `password`; `protectionType` 0..3 (others count as 0). Without the
 * password, types 0 and 2 refuse every open and types 1 and 3 allow
 * read-only opens; only the first eight characters count. The password is
 * stored scrambled, not encrypted. -47 `length` above 180 and -61 null
 * `password` (both before the lookup); -14 the file is not held exclusively
 * or the handle is read-only; -18 not a keyed file. */
VELK_API int VelkPasswordSet(int handle, const char *password, size_t length,
                             unsigned char protectionType);
/* Gives the file of `handle` the password of the file of `sourceHandle`
 * (same service in multithreaded mode). -184 either handle unknown; -18 not
 * keyed files; -14 the target has a password, is read-only or is not held
 * exclusively; -54 the source has no password. */
VELK_API int VelkPasswordCopy(int handle, int sourceHandle);
/* Removes the password of an empty keyed file held exclusively. -18 not a
 * keyed file; -14 read-only handle, not held exclusively, or records exist. */
VELK_API int VelkPasswordRemove(int handle);

/* ---- Maintenance and information ----
 * Buffer calls: *size is the buffer's capacity on entry; when the data do
 * not fit, the needed size is stored and the call returns -47. */

/* Deletes the file or empty directory at `path`. 1; -196 null `path`; -183;
 * -11 path too long; -1 the file is open in this process; -13 not found. */
VELK_API int VelkErase(int service, const char *path);
/* Removes every record of a file held exclusively. -83 not held
 * exclusively. */
VELK_API int VelkPurge(int handle);
/* File times in seconds since 1970-01-01 UTC; `which` 0 creation, 1 last
 * write, 2 last access. -33 `which` outside 0..2 (before the lookup); -196
 * null `time`; -13 the file is gone; -6 the time cannot be read or set. */
VELK_API int VelkGetFileTime(int handle, uint64_t *time, int which);
VELK_API int VelkSetFileTime(int handle, uint64_t time, int which);
/* One fact about the file, by `which` 0..13: key length, record length,
 * record count, file length, record limit, kind (1 keyed, 2 indexed, 3
 * other), separator, fill percent, block size in KB, creation options, last
 * key number, the handle's lock length, creation stamp, header flags.
 * -196 null `value` or `which` outside 0..13. */
VELK_API int VelkGetFileInfo(int handle, int which, int *value);
/* The embedded data dictionary: `which` 0 the layout fields block, 2 the
 * layout names (each followed by the field separator, then a zero byte), 3
 * the dictionary note, 1 and others the header item block. -196 null
 * `size`; -82 no such block; -47 too small (or null buffer). */
VELK_API int VelkGetDictionaryInfo(int handle, void *buffer, size_t *size, int which);
/* Dictionary element `element`; *size becomes its length. -196 null
 * `size`; -14 not a keyed file; -47 too small. */
VELK_API int VelkDictionaryRead(int handle, int element, void *buffer, size_t *size);
/* Writes `length` bytes as dictionary element `element`. -196 null `data`
 * with a non-zero length; -14 read-only handle or not a keyed file. */
VELK_API int VelkDictionaryWrite(int handle, int element, const void *data, int length);
/* Removes dictionary element `element`. -14 read-only handle, not a keyed
 * file, or this process holds the file's header lock. */
VELK_API int VelkDictionaryRemove(int handle, int element);
/* The key layout as text with a terminating zero; *size becomes its length
 * plus one. -196 null `size`; -18 not a keyed file; -47 too small. */
VELK_API int VelkGetKeyLayout(int handle, char *buffer, size_t *size);
/* The raw key descriptor bytes (129 or 385, ending in 0xFF); *size is left
 * as it was on success and becomes the needed size on -47. -196 null
 * `size`; -18 not a keyed file; -3 descriptor bytes unreadable. */
VELK_API int VelkGetRawKeyLayout(int handle, void *buffer, size_t *size);
/* Moves the handle `steps` - 1 entries along its current key. -18 not a
 * keyed file. */
VELK_API int VelkExecuteDirection(int handle, int steps);

#ifdef __cplusplus
}
#endif

#endif /* VELK_H */
