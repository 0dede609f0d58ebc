// Internal: the I/O of an event-bus connection's queue file.
//
// A publisher appends a record and writes one byte into the connection's
// fifo, both under an exclusive flock of the queue, without ever blocking on
// the subscriber: a busy subscriber only makes its queue longer, up to
// QUEUE_LIMIT bytes (the box's /tmp is RAM), and a queue whose lock is held
// longer than QUEUE_LOCK_WAIT_MS (by a stopped or hung process) is passed
// by; in both cases the event is dropped for that connection with a message.
// A publisher writes its record whole, or, when it cannot (a short write, a
// full /tmp), cuts the queue back to where it started before it lets go.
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
// being closed; -1 (errno set) when the event was dropped for it.
int deliver(const std::string &dir, int fifo, const std::string &record);

// The reader's side: takes every good record out of the queue (locked while
// it is read and cut back) and empties the fifo. 0, or -1 (errno set).
int takeQueue(int queue, int fifo, std::vector<Event> &events);

} // namespace platform

#endif
