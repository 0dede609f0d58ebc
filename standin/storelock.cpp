// The stores' writer lock: tickets for the order, a limit on the wait.
#include "storelock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "boardroot.h"
#include "boxtime.h"
#include "errors.h"
#include "fileio.h"

namespace platform {
namespace {

// How often a waiter looks again: a writer's turn comes as soon as the one
// before is done, so the hand-over costs at most this.
const long TURN_PAUSE_US = 200;

const off_t TICKETS_AT = 8;                        // ticket t is the byte at TICKETS_AT + t
const unsigned long long TICKET_SPAN = 1ULL << 40; // tickets wrap there

// A record lock of this open file (not of the process: two threads or two
// opens of one process queue like two processes) on [start, start + length).
// true, or false with errno (EWOULDBLOCK while another holds it).
bool recordLock(int fd, short type, off_t start, off_t length)
{
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0)
        return true;
    if (errno == EAGAIN || errno == EACCES)
        errno = EWOULDBLOCK;
    return false;
}

// true when no other open file holds a record lock in [start, start +
// length); false with EWOULDBLOCK while one does, or the errno of the call.
bool recordsFree(int fd, off_t start, off_t length)
{
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0)
        return false;
    if (fl.l_type == F_UNLCK)
        return true;
    errno = EWOULDBLOCK;
    return false;
}

} // namespace

int takeInTurn(int fd, long long deadlineMs)
{
    // The ticket, under the lock of the counter's bytes (held for a read and
    // a write only). A kernel without such record locks: the flock alone.
    int gate = retryUntil(deadlineMs, [&] { return recordLock(fd, F_WRLCK, 0, TICKETS_AT); });
    if (gate != 0 && errno == EINVAL)
        return retryUntil(deadlineMs, [&] { return flock(fd, LOCK_EX | LOCK_NB) == 0; });
    if (gate != 0)
        return -1;
    unsigned long long ticket = 0;
    if (pread(fd, &ticket, sizeof(ticket), 0) != (ssize_t)sizeof(ticket))
        ticket = 0; // a new lock file
    ticket %= TICKET_SPAN;
    // Held already only when a full /tmp refused a count's write and two
    // writers share a ticket: the flock decides between them.
    bool mine = recordLock(fd, F_WRLCK, TICKETS_AT + (off_t)ticket, 1);
    int error = errno;
    unsigned long long next = (ticket + 1) % TICKET_SPAN;
    ssize_t written = pwrite(fd, &next, sizeof(next), 0); // not synced: only this boot's writers queue
    (void)written;
    recordLock(fd, F_UNLCK, 0, TICKETS_AT);
    if (!mine && error != EWOULDBLOCK)
        return failWith(error);
    // Every earlier ticket done, given up or gone.
    // (The holder keeps its ticket while it holds the lock.)
    if (ticket > 0 &&
        retryUntil(deadlineMs, [&] { return recordsFree(fd, TICKETS_AT, (off_t)ticket); }, TURN_PAUSE_US) != 0)
        return -1;
    return retryUntil(deadlineMs, [&] { return flock(fd, LOCK_EX | LOCK_NB) == 0; }, TURN_PAUSE_US);
}

StoreLock::StoreLock(const StoreInfo &s, const char *lockPath)
{
    long long deadline = monotonicMs() + s.lockWaitMs;
    fd_ = open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0 && errno == ENOENT && board_make_dirs(s.dir) == 0)
        fd_ = open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0644); // the store's first write
    if (fd_ < 0) {
        keepErrno([&] { fprintf(stderr, "%s: cannot lock %s: %s\n", s.name, lockPath, strerror(errno)); });
        return;
    }
    if (takeInTurn(fd_, deadline) == 0)
        return;
    int error = errno;
    if (error == EWOULDBLOCK)
        fprintf(stderr,
                "%s: lock %s not had within %d ms: held by another process (stopped or hung) or by the writers "
                "ahead of this one; update not done\n",
                s.name, lockPath, s.lockWaitMs);
    else
        fprintf(stderr, "%s: cannot lock %s: %s\n", s.name, lockPath, strerror(error));
    close(fd_); // gives the ticket back
    fd_ = -1;
    errno = error;
}

StoreLock::~StoreLock()
{
    if (fd_ >= 0)
        close(fd_); // releases the lock and the ticket
}

} // namespace platform
