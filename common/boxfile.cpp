#include "boxfile.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

ssize_t readFull(int fd, void *buf, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, (char *)buf + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += (size_t)n;
    }
    return (ssize_t)done;
}

ssize_t writeFull(int fd, const void *buf, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, (const char *)buf + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    return (ssize_t)done;
}

ssize_t readFileText(const char *path, char *buf, size_t size, int openFlags)
{
    if (buf == nullptr || size == 0) {
        errno = EINVAL;
        return -1;
    }
    buf[0] = '\0';
    int fd = open(path, O_RDONLY | O_CLOEXEC | openFlags);
    if (fd < 0)
        return -1;
    ssize_t n = readFull(fd, buf, size - 1);
    int saved = errno;
    close(fd);
    if (n < 0) {
        buf[0] = '\0';
        errno = saved;
        return -1;
    }
    buf[n] = '\0';
    return n;
}
