// The event bus's queue I/O: appending a record beside the other
// publishers, and taking the records back out.
#include "eventqueue.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errors.h"
#include "fileio.h"
#include "pausepoint.h"

namespace platform {
namespace {

// queueFull: the queue is at its limit (ENOSPC); otherwise error is the
// reason (a full /tmp gives ENOSPC too).
int dropped(const std::string &dir, int error, bool queueFull = false)
{
    if (error == EWOULDBLOCK)
        fprintf(stderr,
                "eventbus: queue %s is locked by another process for more than %d ms (stopped or hung), "
                "event dropped for that connection\n",
                dir.c_str(), QUEUE_LOCK_WAIT_MS);
    else if (queueFull)
        fprintf(stderr, "eventbus: queue %s is full, event dropped for that connection\n", dir.c_str());
    else
        fprintf(stderr, "eventbus: cannot queue event in %s: %s, event dropped for that connection\n",
                dir.c_str(), strerror(error));
    return failWith(error);
}

// One write of the record's bytes from at (the rest of the record after a
// pause): appends of other publishers never come between them. The bytes
// written, or -1.
ssize_t appendOnce(int queue, const std::string &record, size_t at, size_t size)
{
    ssize_t n;
    do
        n = write(queue, record.data() + at, size);
    while (n < 0 && errno == EINTR);
    return n;
}

// Cuts back the written bytes of a record that could not be written whole,
// when no publisher is in the middle of a record and nothing came after it:
// no reader may ever see a part of it. Otherwise the reader skips it.
void cutBack(int queue, off_t written)
{
    keepErrno([&] {
        off_t end = lseek(queue, 0, SEEK_CUR); // O_APPEND: where this record's bytes end
        struct stat st;
        if (end >= written && flock(queue, LOCK_EX | LOCK_NB) == 0 && fstat(queue, &st) == 0 &&
            st.st_size == end && ftruncate(queue, end - written) != 0) {
        }
    });
}

// Appends while holding the shared lock. 0, or -1 (errno set).
int appendShared(int queue, const std::string &dir, const std::string &record)
{
    struct stat st;
    if (fstat(queue, &st) != 0)
        return dropped(dir, errno);
    if (st.st_size + (off_t)record.size() > QUEUE_LIMIT)
        return dropped(dir, ENOSPC, true);
    size_t first = record.size();
    if (pauseWanted("bus-record-half"))
        first = RECORD_HEADER_SIZE + (record.size() - RECORD_HEADER_SIZE) / 2;
    ssize_t n = appendOnce(queue, record, 0, first);
    if (n == (ssize_t)first && first < record.size()) {
        pauseAt("bus-record-half");
        ssize_t rest = appendOnce(queue, record, first, record.size() - first);
        n = rest < 0 ? rest : n + rest;
    }
    if (n != (ssize_t)record.size()) {
        // A write that took only a part: there was no room for the rest.
        int error = n < 0 ? errno : ENOSPC;
        if (n > 0)
            cutBack(queue, n);
        return dropped(dir, error);
    }
    return 0;
}

// One byte into the connection's fifo: its reader looks at the queue.
void wake(int fifo)
{
    char one = 'e';
    ssize_t w = write(fifo, &one, 1); // EAGAIN: the fifo is full, so readable anyway
    (void)w;
}

// Reads the queue from offset from to its end, at most QUEUE_LIMIT bytes.
bool readFrom(int queue, off_t from, std::string &data)
{
    return lseek(queue, from, SEEK_SET) == from && readUpTo(queue, data, (size_t)QUEUE_LIMIT);
}

} // namespace

int deliver(const std::string &dir, int fifo, const std::string &record)
{
    int queue = open((dir + "/queue").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (queue < 0)
        return errno == ENOENT ? 0 : dropped(dir, errno); // ENOENT: the connection is being closed
    int rc;
    if (lockWithin(queue, LOCK_SH, QUEUE_LOCK_WAIT_MS) != 0) {
        // The reader holds the queue and does not let go (stopped, hung): a
        // publisher never waits on a subscriber.
        rc = dropped(dir, errno);
    } else {
        rc = appendShared(queue, dir, record);
        keepErrno([&] { flock(queue, LOCK_UN); });
    }
    // The wake-up once the lock is let go: the reader it wakes finds the
    // queue free to cut back. Also after a drop: a queue full of events the
    // reader has taken but could not cut back (a publisher was writing) is
    // cut back then, and later events fit again.
    wake(fifo);
    keepErrno([&] { close(queue); });
    return rc;
}

int takeQueue(int queue, int fifo, off_t &taken, std::vector<Event> &events)
{
    // The fifo first: a record appended after this read has its byte after it.
    char drain[256];
    while (read(fifo, drain, sizeof(drain)) > 0) {
    }
    // Held: no publisher is in the middle of a record, so bytes of a record
    // cut short at the end are a dead writer's. Not held: one may be.
    bool cut = flock(queue, LOCK_EX | LOCK_NB) == 0;
    if (cut)
        pauseAt("bus-take");
    struct stat st;
    std::string data;
    bool ok = fstat(queue, &st) == 0;
    if (ok && st.st_size < taken)
        taken = st.st_size; // cut shorter by another: nothing before its end is new
    ok = ok && readFrom(queue, taken, data);
    // A queue larger than its limit (no publisher makes one) is read a part
    // at a time: the rest at the next take, which the reader's own wake-up
    // brings; the queue is cut back once read to its end.
    bool whole = data.size() < (size_t)QUEUE_LIMIT;
    if (ok && !whole && taken == 0)
        fprintf(stderr, "eventbus: queue of %lld bytes, more than its limit of %lld: read %lld bytes at a time\n",
                (long long)st.st_size, (long long)QUEUE_LIMIT, (long long)QUEUE_LIMIT);
    // A record cut by the part's end is no dead writer's either.
    size_t done = ok ? takeRecords(data, events, !cut || !whole) : 0;
    taken += (off_t)done;
    if (ok && cut && whole) {
        ok = ftruncate(queue, 0) == 0;
        if (ok && done < data.size()) {
            ssize_t n = pwrite(queue, data.data() + done, data.size() - done, 0);
            (void)n; // a torn record cut shorter stays a torn record
        }
        taken = 0;
    }
    if (ok && !whole)
        wake(fifo); // the next part
    if (cut)
        keepErrno([&] { flock(queue, LOCK_UN); });
    return ok ? 0 : -1;
}

} // namespace platform
