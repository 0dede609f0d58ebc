/*
 * sim_faults.so: faults of the machine around a program, for tests, loaded
 * with LD_PRELOAD. Each fault is off unless its variable is set.
 *
 *   SIM_CLOCK_STEP_FILE=PATH   the time of day (gettimeofday, time,
 *       clock_gettime of CLOCK_REALTIME and its variants) is shifted by the
 *       number of seconds the file holds (a decimal, may be negative), read
 *       again at every call: writing the file steps the clock as NTP or
 *       `date` would. The monotonic clocks are left alone.
 *   SIM_FAIL_OPEN_SUFFIX=TEXT  open() of a path ending in TEXT fails with
 *   SIM_FAIL_OPEN_ERRNO=N      errno N (default EACCES).
 *   SIM_STALL_FSYNC_MARK=PATH  fsync() never returns, as on a storage that
 *       stalls: it creates PATH (so a test knows the program is there) and
 *       waits for signals for ever.
 *   SIM_STOP_RENAME_SUFFIX=TEXT, SIM_STOP_MARK=PATH  the first rename()
 *       onto a path ending in TEXT stops the process (SIGSTOP) just before
 *       it renames, as a power cut there would find it: it creates PATH
 *       holding its pid (so a test knows which process is there); once
 *       PATH exists, renames go on as usual. SIGCONT lets it rename.
 *
 * The real calls are made as system calls, so the library needs no symbol
 * lookup and works under the sanitizers' own interceptors.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static long long stepNanoseconds(void)
{
    const char *path = getenv("SIM_CLOCK_STEP_FILE");
    if (path == NULL || path[0] == '\0')
        return 0;
    int saved = errno;
    int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    long long ns = 0;
    if (fd >= 0) {
        char buf[64];
        long n = syscall(SYS_read, fd, buf, sizeof(buf) - 1);
        syscall(SYS_close, fd);
        if (n > 0) {
            buf[n] = '\0';
            ns = (long long)(strtod(buf, NULL) * 1e9);
        }
    }
    errno = saved;
    return ns;
}

static void shift(struct timespec *ts, long long ns)
{
    long long total = (long long)ts->tv_sec * 1000000000LL + ts->tv_nsec + ns;
    ts->tv_sec = (time_t)(total / 1000000000LL);
    ts->tv_nsec = (long)(total % 1000000000LL);
    if (ts->tv_nsec < 0) {
        ts->tv_nsec += 1000000000L;
        ts->tv_sec -= 1;
    }
}

static int realtimeClock(clockid_t id)
{
    return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE;
}

int clock_gettime(clockid_t id, struct timespec *ts)
{
    if (syscall(SYS_clock_gettime, id, ts) != 0)
        return -1;
    if (realtimeClock(id))
        shift(ts, stepNanoseconds());
    return 0;
}

int gettimeofday(struct timeval *tv, void *tz)
{
    (void)tz;
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return -1;
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

time_t time(time_t *out)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out != NULL)
        *out = ts.tv_sec;
    return ts.tv_sec;
}

static int failOpen(const char *path)
{
    const char *suffix = getenv("SIM_FAIL_OPEN_SUFFIX");
    if (suffix == NULL || suffix[0] == '\0' || path == NULL)
        return 0;
    size_t n = strlen(path), m = strlen(suffix);
    if (n < m || strcmp(path + n - m, suffix) != 0)
        return 0;
    const char *code = getenv("SIM_FAIL_OPEN_ERRNO");
    errno = code != NULL && atoi(code) > 0 ? atoi(code) : EACCES;
    return 1;
}

static int openAt(int dir, const char *path, int flags, va_list ap)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
        mode = (mode_t)va_arg(ap, int);
    if (failOpen(path))
        return -1;
    return (int)syscall(SYS_openat, dir, path, flags, mode);
}

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = openAt(AT_FDCWD, path, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = openAt(AT_FDCWD, path, flags, ap);
    va_end(ap);
    return fd;
}

int fsync(int fd)
{
    const char *mark = getenv("SIM_STALL_FSYNC_MARK");
    if (mark == NULL || mark[0] == '\0')
        return (int)syscall(SYS_fsync, fd);
    int m = (int)syscall(SYS_openat, AT_FDCWD, mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (m >= 0)
        syscall(SYS_close, m);
    for (;;)
        pause();
}

static void stopBeforeRename(const char *to)
{
    const char *suffix = getenv("SIM_STOP_RENAME_SUFFIX");
    const char *mark = getenv("SIM_STOP_MARK");
    if (suffix == NULL || suffix[0] == '\0' || mark == NULL || mark[0] == '\0' || to == NULL)
        return;
    size_t n = strlen(to), m = strlen(suffix);
    if (n < m || strcmp(to + n - m, suffix) != 0)
        return;
    int fd = (int)syscall(SYS_openat, AT_FDCWD, mark, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char pid[32];
    int len = snprintf(pid, sizeof(pid), "%d\n", (int)getpid());
    syscall(SYS_write, fd, pid, (size_t)len);
    syscall(SYS_close, fd);
    kill(getpid(), SIGSTOP);
}

int rename(const char *from, const char *to)
{
    int saved = errno;
    stopBeforeRename(to);
    errno = saved;
    return (int)syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to);
}
