// The stores' writer lock, with a limit on the wait.
#include "storelock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "boardroot.h"
#include "errors.h"
#include "fileio.h"

namespace platform {

StoreLock::StoreLock(const StoreInfo &s, const char *lockPath)
{
    fd_ = open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0 && errno == ENOENT && board_make_dirs(s.dir) == 0)
        fd_ = open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0644); // the store's first write
    if (fd_ < 0) {
        keepErrno([&] { fprintf(stderr, "%s: cannot lock %s: %s\n", s.name, lockPath, strerror(errno)); });
        return;
    }
    if (lockWithin(fd_, LOCK_EX, s.lockWaitMs, s.lockWaitMs * STORE_LOCK_BUSY_FACTOR) == 0)
        return;
    int error = errno;
    if (error == EWOULDBLOCK)
        fprintf(stderr, "%s: lock %s held by another process for more than %d ms (stopped or hung); update not done\n",
                s.name, lockPath, s.lockWaitMs);
    else if (error == EBUSY)
        fprintf(stderr, "%s: lock %s taken by other writers one after another for more than %d ms; update not done\n",
                s.name, lockPath, s.lockWaitMs * STORE_LOCK_BUSY_FACTOR);
    else
        fprintf(stderr, "%s: cannot lock %s: %s\n", s.name, lockPath, strerror(error));
    close(fd_);
    fd_ = -1;
    // Callers know one errno for a lock they could not get in time.
    errno = error == EBUSY ? EWOULDBLOCK : error;
}

StoreLock::~StoreLock()
{
    if (fd_ >= 0)
        close(fd_); // releases the lock
}

} // namespace platform
