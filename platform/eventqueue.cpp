// The event bus's queue I/O: appending a record under the queue's lock, and
// taking the records back out.
#include "eventqueue.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "busliveness.h"
#include "errors.h"
#include "fileio.h"

namespace platform {
namespace {

long long monotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Takes the exclusive lock within waitMs. 0; -1 with EWOULDBLOCK when it is
// still held by another at the end, or the errno of a failed flock.
int lockWithin(int fd, int waitMs)
{
    long long deadline = monotonicMs() + waitMs;
    long pauseUs = 500;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return -1;
        long long left = deadline - monotonicMs();
        if (left <= 0)
            return failWith(EWOULDBLOCK);
        long us = pauseUs < left * 1000 ? pauseUs : (long)(left * 1000);
        struct timespec pause = {0, us * 1000L};
        nanosleep(&pause, nullptr);
        if (pauseUs < 20000)
            pauseUs *= 2;
    }
}

int dropped(const std::string &dir, int error)
{
    fprintf(stderr, "eventbus: queue %s is full, event dropped for that connection\n", dir.c_str());
    return failWith(error);
}

// Appends under the lock. 0, or -1 (errno set).
int appendLocked(int queue, int fifo, const std::string &dir, const std::string &record)
{
    struct stat st;
    if (fstat(queue, &st) != 0)
        return -1;
    if (st.st_size + (off_t)record.size() > QUEUE_LIMIT)
        return dropped(dir, ENOSPC);
    if (!writeAll(queue, record.data(), record.size())) {
        // Cut the queue back to where this record began: no reader may ever
        // see a part of it.
        int error = errno;
        if (ftruncate(queue, st.st_size) != 0) {
        }
        fprintf(stderr, "eventbus: cannot queue event in %s: %s\n", dir.c_str(), strerror(error));
        return failWith(error);
    }
    char one = 'e';
    ssize_t n = write(fifo, &one, 1); // EAGAIN: the fifo is full, so readable anyway
    (void)n;
    return 0;
}

} // namespace

int deliver(const std::string &dir, int fifo, const std::string &record)
{
    int queue = open((dir + "/queue").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (queue < 0)
        return errno == ENOENT ? 0 : -1; // the connection is being closed
    int rc;
    if (lockWithin(queue, QUEUE_LOCK_WAIT_MS) != 0) {
        // A process holds the queue and does not let go (stopped, hung): a
        // publisher never waits on a subscriber.
        rc = errno == EWOULDBLOCK ? dropped(dir, EWOULDBLOCK) : -1;
    } else {
        rc = appendLocked(queue, fifo, dir, record);
        keepErrno([&] { flock(queue, LOCK_UN); });
    }
    keepErrno([&] { close(queue); });
    return rc;
}

int takeQueue(int queue, int fifo, std::vector<Event> &events)
{
    if (!lockExclusive(queue))
        return -1;
    std::string data;
    bool ok = lseek(queue, 0, SEEK_SET) == 0 && readWholeFile(queue, data);
    size_t done = ok ? takeRecords(data, events, processMayRun) : 0;
    ok = ok && ftruncate(queue, 0) == 0;
    if (ok && done < data.size()) {
        ssize_t n = pwrite(queue, data.data() + done, data.size() - done, 0);
        (void)n; // a torn record cut shorter stays a torn record
    }
    keepErrno([&] {
        char drain[256];
        while (read(fifo, drain, sizeof(drain)) > 0) {
        }
        flock(queue, LOCK_UN);
    });
    return ok ? 0 : -1;
}

} // namespace platform
