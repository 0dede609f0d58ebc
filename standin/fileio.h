// Internal: whole reads and writes of the platform's files.
#ifndef PLATFORM_FILEIO_H
#define PLATFORM_FILEIO_H

#include <errno.h>
#include <stddef.h>

#include <string>

namespace platform {

// Reads from fd to its end into out, refusing a file of more than limit
// bytes (no reader takes any size into memory). false with errno set on a
// read error, EFBIG for a file over the limit.
bool readWholeFile(int fd, std::string &out, size_t limit);
// Reads from fd into out until its end or limit bytes, whichever comes
// first. false (errno set) on a read error.
bool readUpTo(int fd, std::string &out, size_t limit);
// Writes all of data (retrying on EINTR and short writes). false (errno
// set) otherwise; a write that takes nothing is ENOSPC.
bool writeAll(int fd, const char *data, size_t size);
// Takes the flock of fd (LOCK_EX or LOCK_SH), waiting at most waitMs while
// another process holds it: no call of the platform waits for ever on a
// process that stopped or hung with a lock held. 0; -1 with EWOULDBLOCK when
// the lock is still held at the end, or the errno of a failed flock.
int lockWithin(int fd, int operation, int waitMs);

// Retries attempt (true: done; false with errno EWOULDBLOCK: again later;
// false otherwise: failed) until deadlineMs on the monotonic clock
// (monotonicMs()), with
// short pauses (a lock let go is seen within maxPauseUs). 0; -1 with EWOULDBLOCK
// at the deadline, or the errno of the failed attempt.
template <typename F>
int retryUntil(long long deadlineMs, F attempt, long maxPauseUs = 2000);

// Whether the monotonic clock has reached deadlineMs.
bool pastDeadline(long long deadlineMs);
// One pause of retryUntil: pauseUs doubles up to maxPauseUs, never past the
// deadline.
void pauseBefore(long long deadlineMs, long &pauseUs, long maxPauseUs);

template <typename F>
int retryUntil(long long deadlineMs, F attempt, long maxPauseUs)
{
    long pauseUs = maxPauseUs < 500 ? maxPauseUs : 500;
    for (;;) {
        if (attempt())
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return -1;
        if (pastDeadline(deadlineMs)) {
            errno = EWOULDBLOCK;
            return -1;
        }
        pauseBefore(deadlineMs, pauseUs, maxPauseUs);
    }
}

} // namespace platform

#endif
