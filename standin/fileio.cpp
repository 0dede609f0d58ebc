// Whole reads and writes of the platform's files.
#include "fileio.h"

#include <errno.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "boxfile.h"
#include "boxtime.h"
#include "errors.h"

namespace platform {

bool readUpTo(int fd, std::string &out, size_t limit)
{
    out.clear();
    char buf[65536];
    while (out.size() < limit) {
        // Asks only for what is left, so out never exceeds limit: with a limit of 65537, a full
        // first read leaves 1 byte.
        size_t want = limit - out.size() < sizeof(buf) ? limit - out.size() : sizeof(buf);
        ssize_t n = read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        out.append(buf, (size_t)n);
    }
    return true;
}

bool readWholeFile(int fd, std::string &out, size_t limit)
{
    struct stat st;
    // A regular file known to be too big is refused before any read; a pipe, or a failed fstat,
    // leaves the check to the bytes counted below.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (unsigned long long)st.st_size > limit) {
        out.clear();
        errno = EFBIG;
        return false;
    }
    // One byte past the limit tells a file that grew since.
    if (!readUpTo(fd, out, limit + 1))
        return false;
    if (out.size() > limit) {
        out.clear();
        errno = EFBIG;
        return false;
    }
    return true;
}

bool writeAll(int fd, const char *data, size_t size)
{
    // Cleared first, so that a 0 after a short count means no error was reported, not one left
    // from an earlier call.
    errno = 0;
    if (writeFull(fd, data, size) == (ssize_t)size)
        return true;
    if (errno == 0) // a write that took nothing
        errno = ENOSPC;
    return false;
}

bool pastDeadline(long long deadlineMs)
{
    return monotonicMs() >= deadlineMs;
}

void pauseBefore(long long deadlineMs, long &pauseUs, long maxPauseUs)
{
    long long left = deadlineMs - monotonicMs();
    long us = left <= 0 ? 0 : pauseUs < left * 1000 ? pauseUs : (long)(left * 1000);
    // The seconds stay 0, so maxPauseUs must be below 1000000: nanosleep refuses a tv_nsec of a
    // full second.
    struct timespec pause = {0, us * 1000L};
    nanosleep(&pause, nullptr);
    pauseUs = pauseUs * 2 < maxPauseUs ? pauseUs * 2 : maxPauseUs;
}

int lockWithin(int fd, int operation, int waitMs)
{
    // LOCK_NB turns a held lock into EWOULDBLOCK, which retryUntil retries; even a waitMs of 0
    // gets one attempt.
    return retryUntil(monotonicMs() + waitMs, [&] { return flock(fd, operation | LOCK_NB) == 0; });
}

} // namespace platform
