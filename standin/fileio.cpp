// Whole reads and writes of the platform's files.
#include "fileio.h"

#include <errno.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "boxfile.h"
#include "boxtime.h"
#include "errors.h"

namespace platform {

bool readWholeFile(int fd, std::string &out)
{
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        out.append(buf, (size_t)n);
    }
}

bool writeAll(int fd, const char *data, size_t size)
{
    errno = 0;
    if (writeFull(fd, data, size) == (ssize_t)size)
        return true;
    if (errno == 0) // a write that took nothing
        errno = ENOSPC;
    return false;
}

namespace {

// The first 8 bytes of a lock file that counts its hand-overs (0 for a new
// or short file).
unsigned long long handOvers(int fd)
{
    unsigned long long n = 0;
    return pread(fd, &n, sizeof(n), 0) == (ssize_t)sizeof(n) ? n : 0;
}

} // namespace

int lockWithin(int fd, int operation, int waitMs, int busyMs)
{
    long long start = monotonicMs(), lastHandOver = start;
    unsigned long long seen = busyMs > 0 ? handOvers(fd) : 0;
    long pauseUs = 500;
    for (;;) {
        if (flock(fd, operation | LOCK_NB) == 0) {
            if (busyMs > 0) {
                // Not synced: the count only tells waiters that the lock
                // moves. A full /tmp may refuse its first write; the lock
                // is held all the same.
                unsigned long long next = handOvers(fd) + 1;
                ssize_t written = pwrite(fd, &next, sizeof(next), 0);
                (void)written;
            }
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return -1;
        long long now = monotonicMs();
        if (busyMs > 0) {
            unsigned long long count = handOvers(fd);
            if (count != seen) {
                seen = count;
                lastHandOver = now;
            }
            if (now - start >= busyMs && now - lastHandOver < waitMs)
                return failWith(EBUSY);
        }
        long long left = lastHandOver + waitMs - now;
        if (left <= 0)
            return failWith(EWOULDBLOCK);
        long us = pauseUs < left * 1000 ? pauseUs : (long)(left * 1000);
        struct timespec pause = {0, us * 1000L};
        nanosleep(&pause, nullptr);
        if (pauseUs < 2000) // a lock let go is taken within 2 ms
            pauseUs *= 2;
    }
}

} // namespace platform
