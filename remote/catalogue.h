// The request catalogue: one function per operation of the file-server
// protocol, each building exactly its request fields (after the 8-byte
// header of common/framing.h) and decoding its reply.
//
// "channel" is the u32 channel number the server gave in its answer to the
// open request; operations without it act on the service as a whole. A
// write flag is 1 when the caller's replace argument is non-zero, else 0.
// Signed 32-bit indexes are sign-extended into their u64 fields by the
// caller's conversion to uint64_t.
//
//  code  request fields                                   reply after the status
//   0    channel                                          -
//   1    channel, u32 element, u32 capacity               data into the caller's buffer
//   2    channel, u32 element                             -
//   3    channel, u32 element, data                       -
//   4    text path                                        -
//   5    channel, u32 direction value                     -
//   6    text path, u16 file type, u32 record length,     -
//        u32 key length, u32 maximum records, text key
//        definition, u32 options, u32 block size, u8 separator
//   7    channel (file lock)                              -
//   8    channel (file unlock)                            -
//   9    channel (flush)                                  -
//  10    channel, u32 capacity, u16 kind                  data into the caller's buffer
//  11    channel, u16 kind                                i32 value
//  12    channel, u32 capacity, i32 key number, u16 which data into the caller's key buffer
//  13    channel, u32 capacity                            data into the caller's buffer
//  14    channel, data key, i32 key number                u64 position
//  15    u16 option                                       i32 value
//  16    channel, i32 key number                          u64 position
//  17    never sent: the client answers the position query itself
//  18    channel, u32 capacity                            data into the caller's buffer
//  19    channel, i32 key number                          u32 record number
//  20    u16 option                                       i32 value
//  21    channel, u64 index, u16 read mode                temporary block
//  22    channel, u64 index                               -
//  23    channel, data record, u64 index, u32 write flag  -
//  24    keep-alive, sent by the keep-alive thread only (remote/connection.h)
//  25    channel, data key, i32 key number, u16 read mode temporary block
//  26    channel, data key                                -
//  27    channel, data key, i32 key number                -
//  28    channel, data record, data key, u32 write flag   -
//  29    text path, u16 record size, text password,       status = record length;
//        text remote text, u32 mode                       u32 server channel
//  30    channel, u32 second server channel               -
//  31    channel                                          -
//  32    channel, data password, u8 password kind         -
//  33    channel, u64 position                            -
//  34    the set-up request (remote/connection.h)
//  35    channel (purge)                                  -
//  36    channel, u16 read mode                           temporary block
//  37    channel, u32 record number, i32 key number,      temporary block
//        u16 read mode
//  38    channel, u32 record number, i32 key number       -
//  39    channel (record unlock)                          -
//  40    channel (remove)                                 -
//  41    channel, u64 time, u16 which time                -
//  42    u16 option, u32 value                            -
//  43    u16 option, u32 value                            -
//  44    channel, data record, u32 write flag             -
//  45    channel, u16 which time                          u64 time
//
// "temporary block": the reply's data (u32 N, N bytes) are copied into a new
// temporary block of the running call (valid until the next call on the
// service begins), also when N is 0. "data into the caller's buffer": the
// request announced the buffer's capacity (remote/request.h); a status of -47
// stores the needed length in the caller's length and raises 46; otherwise
// the length is stored, then the bytes copied.
//
// Every function raises on failure: the errors of remote/request.h, 180 for a
// reply too short for the fields it reads, and the complement of a negative
// status. Results are stored only on success, except the needed length.
// Thread safety: as the service's exchange (one call at a time).
#pragma once

#include <cstddef>
#include <cstdint>

#include "remote/connection.h"
#include "remote/request.h"

namespace velk::remote {

// A remote open's answer.
struct OpenReply {
  int32_t recordLength = 0;  // the status, 0 or more
  uint32_t serverChannel = 0;
};

// The largest record length the client accepts from an open reply: a record
// must fit into a reply, and the client sizes three record buffers by it, so
// a longer one is a corrupt answer (180), not a reason to allocate gigabytes.
inline constexpr int32_t kLargestRemoteRecord = static_cast<int32_t>(framing::kMaxReplyLength);

// ---- Files and the service (catalogue_files.cc) ----
void Close(RemoteService& remote, uint32_t channel);                            // 0
void Erase(RemoteService& remote, const char* path);                            // 4
void FileCreate(RemoteService& remote, const char* path, uint16_t fileType,     // 6
                uint32_t recordLength, uint32_t keyLength, uint32_t maxRecords,
                const char* keyDefinition, uint32_t options, uint32_t blockSizeKB,
                uint8_t separator);
void FileLock(RemoteService& remote, uint32_t channel);                         // 7
void FileUnlock(RemoteService& remote, uint32_t channel);                       // 8
int32_t GetLibOption(RemoteService& remote, uint16_t option);                   // 15
int32_t GetServiceOption(RemoteService& remote, uint16_t option);               // 20
// 180 also for a body shorter than 8 bytes. The caller checks the record
// length against kLargestRemoteRecord once it can close the file again.
OpenReply Open(RemoteService& remote, const char* path, uint16_t recordSize,    // 29
               const char* password, const char* remoteText, uint32_t mode);
void PasswordCopy(RemoteService& remote, uint32_t channel, uint32_t second);    // 30
void PasswordRemove(RemoteService& remote, uint32_t channel);                   // 31
void PasswordSet(RemoteService& remote, uint32_t channel, const void* password, // 32
                 int64_t length, uint8_t kind);
void RecordUnlock(RemoteService& remote, uint32_t channel);                     // 39
void SetLibOption(RemoteService& remote, uint16_t option, uint32_t value);      // 42
void SetServiceOption(RemoteService& remote, uint16_t option, uint32_t value);  // 43

// ---- Record access (catalogue_access.cc) ----
// `size` (in/out) and `length` (in/out) hold the buffer's capacity on entry.
void GetKey(RemoteService& remote, uint32_t channel, void* buffer, int32_t* length,  // 12
            int32_t keyNumber, uint16_t which);
// The reads and positions below hand a reply of not found (11) or end of
// file (2) back as a miss.
OrMiss<uint64_t> GetKeyPosition(RemoteService& remote, uint32_t channel,             // 14
                                const void* key, int64_t keyLength, int32_t keyNumber);
OrMiss<uint64_t> GetNextPosition(RemoteService& remote, uint32_t channel,            // 16
                                 int32_t keyNumber);
OrMiss<uint32_t> GetRecordNumber(RemoteService& remote, uint32_t channel,            // 19
                                 int32_t keyNumber);
OrMiss<Block> IndexRead(RemoteService& remote, uint32_t channel, uint64_t index,      // 21
                        uint16_t readMode);
OrMiss<Block> KeyRead(RemoteService& remote, uint32_t channel, const void* key,       // 25
                      int64_t keyLength, int32_t keyNumber, uint16_t readMode);
OrMiss<void> KeySeek(RemoteService& remote, uint32_t channel, const void* key,        // 27
                     int64_t keyLength, int32_t keyNumber);
OrMiss<void> PositionSeek(RemoteService& remote, uint32_t channel, uint64_t position);  // 33
OrMiss<Block> Read(RemoteService& remote, uint32_t channel, uint16_t readMode);       // 36
OrMiss<Block> RecordRead(RemoteService& remote, uint32_t channel,                     // 37
                         uint32_t recordNumber, int32_t keyNumber, uint16_t readMode);

// ---- Record update (catalogue_update.cc) ----
void Flush(RemoteService& remote, uint32_t channel);                                  // 9
void IndexRemove(RemoteService& remote, uint32_t channel, uint64_t index);            // 22
void IndexWrite(RemoteService& remote, uint32_t channel, const void* record,          // 23
                int64_t recordLength, uint64_t index, bool replace);
void KeyRemove(RemoteService& remote, uint32_t channel, const void* key,              // 26
               int64_t keyLength);
void KeyWrite(RemoteService& remote, uint32_t channel, const void* record,            // 28
              int64_t recordLength, const void* key, int64_t keyLength, bool replace);
void RecordRemove(RemoteService& remote, uint32_t channel, uint32_t recordNumber,     // 38
                  int32_t keyNumber);
void Remove(RemoteService& remote, uint32_t channel);                                 // 40
void Write(RemoteService& remote, uint32_t channel, const void* record,               // 44
           int64_t recordLength, bool replace);

// ---- Maintenance and information (catalogue_maintenance.cc) ----
void DictionaryRead(RemoteService& remote, uint32_t channel, uint32_t element,        // 1
                    void* buffer, size_t* size);
void DictionaryRemove(RemoteService& remote, uint32_t channel, uint32_t element);     // 2
void DictionaryWrite(RemoteService& remote, uint32_t channel, uint32_t element,       // 3
                     const void* data, int64_t length);
void ExecuteDirection(RemoteService& remote, uint32_t channel, uint32_t steps);       // 5
// With a null `buffer` the request announces *size as the capacity, and data
// of any length above 0 store their length in *size and raise 46.
void GetDictionaryInfo(RemoteService& remote, uint32_t channel, void* buffer,         // 10
                       size_t* size, uint16_t kind);
int32_t GetFileInfo(RemoteService& remote, uint32_t channel, uint16_t kind);          // 11
void GetKeyLayout(RemoteService& remote, uint32_t channel, void* buffer,              // 13
                  size_t* size);
// Success leaves *size as it was (as a local call does).
void GetRawKeyLayout(RemoteService& remote, uint32_t channel, void* buffer,           // 18
                     size_t* size);
void Purge(RemoteService& remote, uint32_t channel);                                  // 35
void SetFileTime(RemoteService& remote, uint32_t channel, uint64_t time,              // 41
                 uint16_t which);
uint64_t GetFileTime(RemoteService& remote, uint32_t channel, uint16_t which);        // 45

}  // namespace velk::remote
