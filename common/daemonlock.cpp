#include "daemonlock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boardroot.h"

int daemonLockPath(const char *name, char *out, size_t outSize)
{
    int n = snprintf(out, outSize, "/tmp/%s.lock", name);
    return n > 0 && (size_t)n < outSize ? 0 : -1;
}

namespace {

// The holder's pid as the file says it, or 0.
long holderPid(int fd)
{
    char text[32];
    ssize_t got = pread(fd, text, sizeof(text) - 1, 0);
    if (got <= 0)
        return 0;
    text[got] = '\0';
    long pid = 0;
    return sscanf(text, "%ld", &pid) == 1 ? pid : 0;
}

// The descriptor holding the lock, -1 while none is held.
int gLockFd = -1;

} // namespace

void daemonLockDropInChild(void)
{
    // A close, never LOCK_UN: the lock belongs to the open file, which the
    // daemon shares with this child.
    if (gLockFd >= 0)
        close(gLockFd);
    gLockFd = -1;
}

int daemonLockTake(const char *name)
{
    char boxPath[256], path[1024];
    if (daemonLockPath(name, boxPath, sizeof(boxPath)) != 0 || board_path(boxPath, path, sizeof(path)) != 0) {
        fprintf(stderr, "%s: no lock path for one instance per box; running without it\n", name);
        return -1;
    }
    // Nothing at the path can block the start (a FIFO) or lead elsewhere
    // (a symlink): only a regular file is taken.
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
        errno = EINVAL;
    }
    if (fd < 0) {
        fprintf(stderr, "%s: cannot open %s (%s): one instance per box not checked; running without it\n", name,
                boxPath, strerror(errno));
        return -1;
    }
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int why = errno;
        if (why == EWOULDBLOCK) {
            long pid = holderPid(fd);
            close(fd);
            if (pid > 0)
                fprintf(stderr, "%s: already running (pid %ld); this one ends\n", name, pid);
            else
                fprintf(stderr, "%s: already running; this one ends\n", name);
            return 1;
        }
        close(fd);
        fprintf(stderr, "%s: cannot lock %s (%s): one instance per box not checked; running without it\n", name,
                boxPath, strerror(why));
        return -1;
    }
    // The pid, for the box's start-up and for people; a full /tmp leaves the
    // file empty, which changes nothing about the lock.
    char text[32];
    int n = snprintf(text, sizeof(text), "%ld\n", (long)getpid());
    if (ftruncate(fd, 0) == 0 && n > 0)
        (void)!pwrite(fd, text, (size_t)n, 0);
    // The descriptor stays open, and the lock held, until the process ends.
    gLockFd = fd;
    return 0;
}
