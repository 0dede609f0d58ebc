// Internal: the I/O of an event-bus connection's queue file.
//
// A publisher appends its record in one write (O_APPEND: appends never mix)
// holding a shared flock of the queue, then lets go and writes one byte into
// the connection's fifo; the reader takes the exclusive lock, without
// waiting, only to cut the queue back. So no process waits on another: a
// publisher stopped or hung in the middle of its record holds up neither the
// other publishers nor the reader (the reader reads on past the torn record;
// the queue is cut back once the stopped one has let go), and a reader
// stopped inside its take holds a publisher up for at most
// QUEUE_LOCK_WAIT_MS. A busy subscriber only makes its queue longer, up to
// QUEUE_LIMIT bytes (the box's /tmp is RAM). Whatever a publisher cannot
// queue for a connection (queue full, its lock held too long, /tmp full) is
// dropped for that connection with a message giving the reason, and the
// publication fails with that reason.
// A publisher writes its record whole or, when it cannot (a short write, a
// full /tmp), cuts the queue back to where its record began when nobody
// appended after it; otherwise the torn record stays and the reader skips it.
//
// The reader tells a publisher still writing from one that died by the
// shared lock, not by the publisher's pid: a process's flock goes with it,
// and a pid may be reused or not yet be in the bytes the reader sees. When
// the reader gets the exclusive lock, a record cut short at the end is a
// dead writer's and is skipped; when it does not, such a record (or a cut
// header) may be one still being written, and it is read again at the next
// take, never skipped.
#ifndef PLATFORM_EVENTQUEUE_H
#define PLATFORM_EVENTQUEUE_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "eventrecord.h"

namespace platform {

const off_t QUEUE_LIMIT = 1024 * 1024;
const int QUEUE_LOCK_WAIT_MS = 200;

// Appends a record to the queue of the connection in dir and wakes it
// through fifo (its write end). 0 on success or when the connection is
// being closed; -1 (errno set: ENOSPC for a full queue or /tmp, EWOULDBLOCK
// for a lock held too long) when the event was dropped for it.
int deliver(const std::string &dir, int fifo, const std::string &record);

// The reader's side: empties the fifo, then takes every good record of the
// queue from taken (the offset where the last take ended) into events; cuts
// the queue back (and taken to 0) when no publisher is in the middle of a
// record. 0, or -1 (errno set).
int takeQueue(int queue, int fifo, off_t &taken, std::vector<Event> &events);

} // namespace platform

#endif
