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

// A failure is printed here and leaves fd_ at -1; nothing is thrown.
StoreLock::StoreLock(const StoreInfo &s, const char *lockPath)
{
    fd_ = open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // With O_CREAT, ENOENT means the folder is missing, so it is made and the open tried once
    // more.
    if (fd_ < 0 && errno == ENOENT && board_make_dirs(s.dir) == 0)
        fd_ = open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0644); // the store's first write
    if (fd_ < 0) {
        keepErrno([&] { fprintf(stderr, "%s: cannot lock %s: %s\n", s.name, lockPath, strerror(errno)); });
        return;
    }
    if (lockWithin(fd_, LOCK_EX, s.lockWaitMs) != 0) {
        keepErrno([&] {
            if (errno == EWOULDBLOCK)
                fprintf(stderr,
                        "%s: lock %s held by another process for more than %d ms (stopped or hung); "
                        "update not done\n",
                        s.name, lockPath, s.lockWaitMs);
            else
                fprintf(stderr, "%s: cannot lock %s: %s\n", s.name, lockPath, strerror(errno));
            // close() can overwrite errno just as fprintf() can, so it too runs inside keepErrno.
            close(fd_);
        });
        // Stops the destructor from closing this number again, when it may already belong to
        // another open file.
        fd_ = -1;
    }
}

StoreLock::~StoreLock()
{
    // The lock file itself stays on disk, so later writers lock the same inode.
    if (fd_ >= 0)
        close(fd_); // releases the lock
}

} // namespace platform
