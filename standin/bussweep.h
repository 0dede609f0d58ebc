// Internal: walking the event bus's folder.
//
// Every publish and every open sweeps the bus folder, whatever the topics:
// a connection nobody reads any more (its process died) is removed, and so
// is a "t." folder whose owner is gone and that is older than a few seconds
// (its process died inside eventbus_open). Opening a fifo for writing
// without blocking fails with ENXIO when nobody holds it for reading, which
// is how a publisher learns that a connection's process died.
#ifndef PLATFORM_BUSSWEEP_H
#define PLATFORM_BUSSWEEP_H

#include <string>

namespace platform {

// The most a connection's topics file may hold (about 500 topics): a
// publisher reads no more, a subscription never makes it larger.
const size_t TOPICS_LIMIT = 64 * 1024;

// Removes a connection's files and folder.
void removeConnectionDir(const std::string &dir);

// What a sweep with a topic did: connections that took the record, and
// connections that did not (the record dropped for them, or a connection
// that could not be reached or its topics not read: it may subscribe), with
// the errno of the last of those.
struct Delivery {
    int took = 0;
    int missed = 0;
    int error = 0;
};

// Walks the bus folder base: removes dead connections and stale "t."
// folders and, given a topic, queues the record for every live connection
// subscribed to it. 0 on success (also when no connection was ever opened);
// -1 with errno set when the folder cannot be read.
int sweepBus(const char *base, const char *topic, const std::string &record, Delivery &delivery);

} // namespace platform

#endif
