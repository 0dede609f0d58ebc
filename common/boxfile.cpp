#include "boxfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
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

int writeTemporary(const char *tmp, const void *data, size_t size, mode_t mode, int sync)
{
    if (unlink(tmp) != 0 && errno != ENOENT)
        return -1;
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    errno = 0;
    bool ok = writeFull(fd, data, size) == (ssize_t)size && (!sync || fsync(fd) == 0);
    if (!ok && errno == 0) // a write that took nothing
        errno = ENOSPC;
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        unlink(tmp);
        errno = saved;
        return -1;
    }
    return 0;
}

int renameTemporary(const char *tmp, const char *path, const char *dir, int withFileSystem)
{
    if (rename(tmp, path) != 0) {
        int saved = errno;
        unlink(tmp);
        errno = saved;
        return -1;
    }
    if (dir != nullptr)
        syncFolder(dir, withFileSystem);
    return 0;
}

void syncFolder(const char *dir, int withFileSystem)
{
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        if (withFileSystem)
            syncfs(dfd);
        close(dfd);
    }
}

int replaceFile(const char *path, const char *tmp, const char *dir, const void *data, size_t size, mode_t mode)
{
    if (writeTemporary(tmp, data, size, mode, 1) != 0)
        return -1;
    return renameTemporary(tmp, path, dir, 1);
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
