// The whole-file lock: a file is made this process's alone by closing its
// descriptor and opening it again without sharing, and given back by opening
// it again with full sharing. The file's position needs no restoring, since
// all of the store's I/O is positioned.
//
// Closing the descriptor drops every byte-range lock taken through it, so the
// header lock is given up first (UnlockHeader) and the file's buffers follow
// the new descriptor. Callers flush blocks and release record locks before.
#pragma once

namespace velk::store {

struct Channel;
struct FileControl;

inline constexpr int kReopenRounds = 30;
inline constexpr unsigned kReopenPauseMilliseconds = 1000;

// Reopens without sharing, in the channel's access. Another user of the file
// is error 0 at once, the file staying open with sharing; when the file
// cannot be opened at all, each round waits `pauseMilliseconds` and after
// `rounds` rounds error 6 leaves the file without a descriptor. The new
// descriptor is also segment descriptor 0.
void ReopenExclusive(FileControl& file, const Channel& channel, int rounds = kReopenRounds,
                     unsigned pauseMilliseconds = kReopenPauseMilliseconds);

// Reopens with full sharing (no sharing while library option 6 is on), in
// `rounds` rounds `pauseMilliseconds` apart; error 6 when all fail.
void ReopenShared(FileControl& file, const Channel& channel, int rounds = kReopenRounds,
                  unsigned pauseMilliseconds = kReopenPauseMilliseconds);

}  // namespace velk::store
