// Internal: the record format of the event bus's queues.
//
// An event is queued as one record: a header (a magic number with a NUL in
// it, the publisher's pid, the topic's and the payload's lengths, a CRC-32
// of topic and payload, a CRC-32 of the header), then the topic and the
// payload, neither of which holds a NUL. A publisher killed in the middle of
// its write leaves a torn record; the reader finds it by the checks, skips
// it and looks for the next good header by its magic, so no good record
// after a torn one is lost.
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

// Whether the publisher with this pid may still be writing.
typedef bool (*WriterMayRun)(int32_t pid);

// Takes the good records at the front of a queue's bytes, in order, into
// events. Returns the length of the front that is done with: its good
// records taken, its torn or bad bytes skipped. What follows it is a record
// still being written (torn at the very end, and writerMayRun says its
// publisher may still run) and stays in the queue for a later read.
size_t takeRecords(const std::string &data, std::vector<Event> &events, WriterMayRun writerMayRun);

} // namespace platform

#endif
