// Internal: the writers' lock of a store, taken around read-merge-write:
// a fair lock with a limit on the wait.
//
// Writers queue in the order they come, by tickets in the lock file (beside
// the tree): its first 8 bytes hold the next ticket, taken under a short
// record lock on them; a writer holds a record lock on the byte of its own
// ticket from then until it is done, and goes on once no earlier ticket's
// byte is held (done, given up, or its process gone: a record lock goes
// with its process), then takes the flock of the file itself. A writer that
// comes back at once takes a new ticket, behind those waiting.
//
// The whole wait, however others behave, is at most the store's lockWaitMs,
// sized for a slow, loaded box (the status store 1 s; the configuration
// store 5 s, as its writers sync to flash); then the update fails with
// EWOULDBLOCK and a message naming the lock.
#ifndef PLATFORM_STORELOCK_H
#define PLATFORM_STORELOCK_H

#include "storefile.h"

namespace platform {

class StoreLock {
public:
    // Takes the lock at lockPath, making the store's folder at its first
    // write. held() tells; a failure has had its message, errno set.
    StoreLock(const StoreInfo &s, const char *lockPath);
    ~StoreLock();
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The lock's steps on an open lock file: queues behind the writers that
// came before, then takes the flock, all before deadlineMs (monotonicMs()).
// 0; -1 with EWOULDBLOCK at the deadline, or a failed call's errno.
int takeInTurn(int fd, long long deadlineMs);

} // namespace platform

#endif
