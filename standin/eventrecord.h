// Internal: the record format of the event bus's queues.
//
// An event is queued as one record: a header (a magic number with a NUL in
// it, the publisher's pid, the topic's and the payload's lengths, a CRC-32
// of topic and payload, a CRC-32 of the header), then the topic and the
// payload, neither of which holds a NUL. A publisher killed in the middle of
// its write leaves a torn record; the reader finds it by the checks, skips
// it and looks for the next good header by its magic, so no good record
// after a torn one is lost.
//
// A reader may also see a record that is still being written: a file grows
// page by page while a write is in progress, so the queue's last record can
// be cut anywhere, its header too. Whether a publisher may be in the middle
// of a record is not told by the record (a pid is reused, and a header cut
// in its first bytes names none) but by the queue's lock (eventqueue.h):
// while one may be writing, the bytes at the end that may be the start of
// a record stay for a later read; only once none can be are they skipped.
#ifndef PLATFORM_EVENTRECORD_H
#define PLATFORM_EVENTRECORD_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace platform {

struct Event {
    std::string topic;
    std::string payload;
};

// The length of a record's header.
const size_t RECORD_HEADER_SIZE = 24;

uint32_t crc32(uint32_t crc, const void *data, size_t size);

// The record of one event, published by this process.
std::string buildRecord(const char *topic, size_t topicLength, const char *payload, size_t payloadLength);

// Takes the good records at the front of a queue's bytes, in order, into
// events. Returns the length of the front that is done with: its good
// records taken, its torn or bad bytes skipped. writing: a publisher may be
// in the middle of a record; then what may be the start of the record it
// writes (a cut record or a cut header at the very end, with no good
// header after it) is not done with and stays for a later read.
size_t takeRecords(const std::string &data, std::vector<Event> &events, bool writing);

} // namespace platform

#endif
