// Internal: whole reads and writes of the platform's files.
#ifndef PLATFORM_FILEIO_H
#define PLATFORM_FILEIO_H

#include <stddef.h>

#include <string>

namespace platform {

// Reads from fd to its end into out. false (errno set) on a read error.
bool readWholeFile(int fd, std::string &out);
// Writes all of data (retrying on EINTR and short writes). false (errno
// set) otherwise; a write that takes nothing is ENOSPC.
bool writeAll(int fd, const char *data, size_t size);
// Takes the flock of fd (LOCK_EX or LOCK_SH), waiting at most waitMs while
// another process holds it: no call of the platform waits for ever on a
// process that stopped or hung with a lock held. 0; -1 with EWOULDBLOCK when
// the lock is still held at the end, or the errno of a failed flock.
//
// busyMs > 0: the lock file's first 8 bytes count the times the lock was
// taken (each taker moves it), so that writers queued one after another
// are told from a holder that stopped: each hand-over starts the waitMs
// measure again, up to busyMs in all (then -1 with EBUSY).
int lockWithin(int fd, int operation, int waitMs, int busyMs = 0);

} // namespace platform

#endif
