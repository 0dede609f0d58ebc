// Internal: the writers' lock of a store (flock on a lock file beside the
// tree), taken around read-merge-write.
//
// A writer waits for another at most the store's lockWaitMs, sized for a
// slow, loaded box (the status store 1 s; the configuration store 5 s, as
// its writers sync to flash); a holder stopped or hung longer makes the
// update fail with EWOULDBLOCK and a message naming the lock. Writers
// queued before it are no such holder: while the lock changes hands (a
// count in the lock file that each writer moves) the limit starts again,
// up to STORE_LOCK_BUSY_FACTOR times it in all.
#ifndef PLATFORM_STORELOCK_H
#define PLATFORM_STORELOCK_H

#include "storefile.h"

namespace platform {

const int STORE_LOCK_BUSY_FACTOR = 5;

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

} // namespace platform

#endif
