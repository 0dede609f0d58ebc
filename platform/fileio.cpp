// Whole reads and writes of the platform's files.
#include "fileio.h"

#include <errno.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

// Loops around read, write and flock that carry on after an interrupting signal, so callers get a
// plain true or false with the reason in errno.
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
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        // After a short write only the rest is sent: 60 of 100 bytes taken leaves 40 for the next
        // round.
        data += n;
        size -= (size_t)n;
    }
    return true;
}

bool lockExclusive(int fd)
{
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

} // namespace platform
