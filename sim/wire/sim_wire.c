/*
 * sim_wire.so: the transmit side of a serial line that takes time, loaded
 * into a program with LD_PRELOAD (the program stays unmodified).
 *
 * A pseudo-terminal passes bytes on at once and its tcdrain returns at
 * once. On the box the UART sends each byte in 10 bit times (8N1) at the
 * line's rate, write() only fills the driver's transmit buffer, and
 * tcdrain() returns when the last byte has left. This library gives the
 * port exactly that: bytes written to it are queued (a 4096-byte buffer, as
 * the driver's) and a thread passes each one on to the pseudo-terminal when
 * its last bit has left, at the rate the port is set to (read from the
 * kernel at every write, so a change of rate applies to the bytes after
 * it); tcdrain(), tcsetattr() with TCSADRAIN or TCSAFLUSH, and close() wait
 * until the queue is empty; tcflush() of the output drops it.
 *
 *   SIM_WIRE_PORT_SUFFIX=TEXT  the port: the first opened path ending in
 *                              TEXT (default "/dev/ttyS10")
 *   SIM_WIRE_SKIP_DRAIN=1      test only: tcdrain() returns at once, as on
 *                              a pseudo-terminal (what a program that did
 *                              not drain would see)
 *   SIM_WIRE_RATE=N            test only: the wire runs at N bit/s, 8N1,
 *                              whatever the port is set to (a slow wire
 *                              shows what a slow selector would hide)
 *
 * Must come first in LD_PRELOAD when combined with sim_faults.so: the next
 * open() is looked up, so the faults still apply.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "wirerate.h"

#define WIRE_BUFFER 4096

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int portFd = -1;
static int threadStarted = 0;
/* Ring of queued bytes and the time (monotonic ns) each one has left. */
static unsigned char bytes[WIRE_BUFFER];
static long long leaves[WIRE_BUFFER];
static int head = 0, count = 0;
static int passing = 0; /* bytes the thread took and is passing on */
static long long lineFree = 0; /* when the last queued byte has left */

static long long nowNs(void)
{
    struct timespec ts;
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void *nextSymbol(const char *name)
{
    return dlsym(RTLD_NEXT, name);
}

/* Passes each byte on to the pseudo-terminal once it has left. */
static void *wireThread(void *arg)
{
    (void)arg;
    pthread_mutex_lock(&lock);
    for (;;) {
        while (count == 0)
            pthread_cond_wait(&changed, &lock);
        long long due = leaves[head];
        long long now = nowNs();
        if (due > now) {
            pthread_mutex_unlock(&lock);
            struct timespec ts = {(time_t)(due / 1000000000LL), (long)(due % 1000000000LL)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR) {
            }
            pthread_mutex_lock(&lock);
            continue;
        }
        unsigned char out[WIRE_BUFFER];
        int n = 0;
        while (count > 0 && leaves[head] <= now) {
            out[n++] = bytes[head];
            head = (head + 1) % WIRE_BUFFER;
            count--;
        }
        int fd = portFd;
        passing = n;
        pthread_mutex_unlock(&lock);
        for (int done = 0; done < n && fd >= 0;) {
            long w = syscall(SYS_write, fd, out + done, (size_t)(n - done));
            if (w > 0)
                done += (int)w;
            else if (!(w < 0 && errno == EINTR))
                break; /* the line is gone: the bytes are lost, as on a cut cable */
        }
        pthread_mutex_lock(&lock);
        passing = 0;
        pthread_cond_broadcast(&changed);
    }
    return NULL;
}

/* Waits (lock held) until every queued byte has been passed on. */
static void waitEmpty(void)
{
    while (count > 0 || passing > 0)
        pthread_cond_wait(&changed, &lock);
}

static int isPortPath(const char *path)
{
    const char *suffix = getenv("SIM_WIRE_PORT_SUFFIX");
    if (suffix == NULL || suffix[0] == '\0')
        suffix = "/dev/ttyS10";
    size_t n = path != NULL ? strlen(path) : 0, m = strlen(suffix);
    return n >= m && strcmp(path + n - m, suffix) == 0;
}

static void adopt(int fd, const char *path)
{
    if (fd < 0 || !isPortPath(path))
        return;
    pthread_mutex_lock(&lock);
    if (portFd < 0) {
        portFd = fd;
        head = count = passing = 0;
        lineFree = 0;
        if (!threadStarted) {
            pthread_t t;
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            threadStarted = pthread_create(&t, &attr, wireThread, NULL) == 0;
            pthread_attr_destroy(&attr);
        }
    }
    pthread_mutex_unlock(&lock);
}

static int openWith(const char *name, const char *path, int flags, va_list ap)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
        mode = (mode_t)va_arg(ap, int);
    int (*next)(const char *, int, ...) = (int (*)(const char *, int, ...))nextSymbol(name);
    int fd = next != NULL ? next(path, flags, mode) : (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
    adopt(fd, path);
    return fd;
}

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = openWith("open", path, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = openWith("open64", path, flags, ap);
    va_end(ap);
    return fd;
}

static int openAtWith(const char *name, int dir, const char *path, int flags, va_list ap)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
        mode = (mode_t)va_arg(ap, int);
    int (*next)(int, const char *, int, ...) = (int (*)(int, const char *, int, ...))nextSymbol(name);
    int fd = next != NULL ? next(dir, path, flags, mode) : (int)syscall(SYS_openat, dir, path, flags, mode);
    adopt(fd, path);
    return fd;
}

int openat(int dir, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = openAtWith("openat", dir, path, flags, ap);
    va_end(ap);
    return fd;
}

int openat64(int dir, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = openAtWith("openat64", dir, path, flags, ap);
    va_end(ap);
    return fd;
}

ssize_t write(int fd, const void *data, size_t len)
{
    pthread_mutex_lock(&lock);
    if (fd < 0 || fd != portFd || !threadStarted) {
        pthread_mutex_unlock(&lock);
        ssize_t (*next)(int, const void *, size_t) = (ssize_t(*)(int, const void *, size_t))nextSymbol("write");
        return next != NULL ? next(fd, data, len) : (ssize_t)syscall(SYS_write, fd, data, len);
    }
    long long byteNs = wireByteNanoseconds(fd);
    const char *rate = getenv("SIM_WIRE_RATE");
    if (rate != NULL && atoi(rate) > 0)
        byteNs = 10LL * 1000000000LL / atoi(rate);
    const unsigned char *in = (const unsigned char *)data;
    size_t taken = 0;
    while (taken < len) {
        /* The driver's buffer is full: a blocking write waits for room. */
        while (count == WIRE_BUFFER)
            pthread_cond_wait(&changed, &lock);
        long long now = nowNs();
        if (lineFree < now)
            lineFree = now;
        while (taken < len && count < WIRE_BUFFER) {
            lineFree += byteNs;
            int at = (head + count) % WIRE_BUFFER;
            bytes[at] = in[taken++];
            leaves[at] = lineFree;
            count++;
        }
        pthread_cond_broadcast(&changed);
    }
    pthread_mutex_unlock(&lock);
    return (ssize_t)len;
}

int tcdrain(int fd)
{
    const char *skip = getenv("SIM_WIRE_SKIP_DRAIN");
    if (!(skip != NULL && strcmp(skip, "1") == 0)) {
        pthread_mutex_lock(&lock);
        if (fd >= 0 && fd == portFd)
            waitEmpty();
        pthread_mutex_unlock(&lock);
    }
    int (*next)(int) = (int (*)(int))nextSymbol("tcdrain");
    return next != NULL ? next(fd) : 0;
}

int tcsetattr(int fd, int action, const struct termios *t)
{
    pthread_mutex_lock(&lock);
    if (fd >= 0 && fd == portFd && action != TCSANOW)
        waitEmpty();
    pthread_mutex_unlock(&lock);
    int (*next)(int, int, const struct termios *) =
        (int (*)(int, int, const struct termios *))nextSymbol("tcsetattr");
    return next != NULL ? next(fd, action, t) : -1;
}

int tcflush(int fd, int queue)
{
    pthread_mutex_lock(&lock);
    if (fd >= 0 && fd == portFd && (queue == TCOFLUSH || queue == TCIOFLUSH)) {
        count = 0;
        lineFree = 0;
        pthread_cond_broadcast(&changed);
    }
    pthread_mutex_unlock(&lock);
    int (*next)(int, int) = (int (*)(int, int))nextSymbol("tcflush");
    return next != NULL ? next(fd, queue) : -1;
}

int close(int fd)
{
    pthread_mutex_lock(&lock);
    if (fd >= 0 && fd == portFd) {
        /* Closing a serial port waits until its output has left. */
        waitEmpty();
        portFd = -1;
    }
    pthread_mutex_unlock(&lock);
    int (*next)(int) = (int (*)(int))nextSymbol("close");
    return next != NULL ? next(fd) : (int)syscall(SYS_close, fd);
}

/* The programs this one starts (the shell, the channel selector, ...) have
 * no port of their own: the library does not follow them. */
__attribute__((constructor)) static void keepToThisProgram(void)
{
    const char *list = getenv("LD_PRELOAD");
    if (list == NULL)
        return;
    char kept[4096];
    size_t used = 0;
    const char *p = list;
    while (*p != '\0') {
        size_t len = strcspn(p, " :");
        int ours = len >= 11 && strncmp(p + len - 11, "sim_wire.so", 11) == 0;
        if (!ours && len > 0 && used + len + 2 < sizeof(kept)) {
            if (used > 0)
                kept[used++] = ' ';
            memcpy(kept + used, p, len);
            used += len;
        }
        p += len;
        p += strspn(p, " :");
    }
    kept[used] = '\0';
    if (used == 0)
        unsetenv("LD_PRELOAD");
    else
        setenv("LD_PRELOAD", kept, 1);
}
