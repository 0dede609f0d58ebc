// The event bus's record format: building records, and taking them back out
// of a queue's bytes past torn and bad ones.
#include "eventrecord.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "platform.h"

namespace platform {
namespace {

const char RECORD_MAGIC[4] = {'\0', 'e', 'v', '1'};

struct RecordHeader {
    char magic[4];
    int32_t writer; // pid of the publisher, for an engineer reading a queue
    uint32_t topicLength;
    uint32_t payloadLength;
    uint32_t bodyCheck;   // CRC-32 of topic and payload
    uint32_t headerCheck; // CRC-32 of the fields above
};
static_assert(sizeof(RecordHeader) == RECORD_HEADER_SIZE, "the record header has no padding");

struct Crc32Table {
    uint32_t entry[256];
    constexpr Crc32Table() : entry()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entry[i] = c;
        }
    }
};
constexpr Crc32Table crcTable;

uint32_t headerCheckOf(const RecordHeader &h)
{
    return crc32(0, &h, offsetof(RecordHeader, headerCheck));
}

// A header that starts at pos and passes its own check.
bool validHeaderAt(const std::string &data, size_t pos, RecordHeader &h)
{
    if (data.size() - pos < sizeof(h))
        return false;
    memcpy(&h, data.data() + pos, sizeof(h));
    return memcmp(h.magic, RECORD_MAGIC, sizeof(h.magic)) == 0 && h.headerCheck == headerCheckOf(h) &&
           h.topicLength >= 1 && h.topicLength <= EVENTBUS_MAX_TOPIC &&
           h.payloadLength <= EVENTBUS_MAX_PAYLOAD;
}

// Bytes from pos to the end that may be the start of a header still being
// written: fewer than a header, and as much of the magic as there is room for.
bool headerStartAt(const std::string &data, size_t pos)
{
    size_t left = data.size() - pos;
    return left < RECORD_HEADER_SIZE &&
           memcmp(data.data() + pos, RECORD_MAGIC, std::min(left, sizeof(RECORD_MAGIC))) == 0;
}

// The first place after pos where a good header starts or, with cutHeaders,
// a header cut by the end (headerStartAt); otherwise the end.
size_t nextHeader(const std::string &data, size_t pos, bool cutHeaders)
{
    RecordHeader h;
    for (size_t at = pos + 1; at < data.size(); ++at) {
        const void *zero = memchr(data.data() + at, '\0', data.size() - at);
        if (zero == nullptr)
            break;
        at = (size_t)((const char *)zero - data.data());
        if (validHeaderAt(data, at, h) || (cutHeaders && headerStartAt(data, at)))
            return at;
    }
    return data.size();
}

} // namespace

uint32_t crc32(uint32_t crc, const void *data, size_t size)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    crc = ~crc;
    while (size-- > 0)
        crc = crcTable.entry[(crc ^ *p++) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

std::string buildRecord(const char *topic, size_t topicLength, const char *payload, size_t payloadLength)
{
    RecordHeader h;
    memcpy(h.magic, RECORD_MAGIC, sizeof(h.magic));
    h.writer = (int32_t)getpid();
    h.topicLength = (uint32_t)topicLength;
    h.payloadLength = (uint32_t)payloadLength;
    h.bodyCheck = crc32(crc32(0, topic, topicLength), payload, payloadLength);
    h.headerCheck = headerCheckOf(h);
    std::string record((const char *)&h, sizeof(h));
    record.append(topic, topicLength);
    record.append(payload, payloadLength);
    return record;
}

size_t takeRecords(const std::string &data, std::vector<Event> &events, bool writing)
{
    size_t done = 0; // every byte before it is taken or skipped
    while (done < data.size()) {
        RecordHeader h;
        if (validHeaderAt(data, done, h)) {
            size_t size = sizeof(h) + h.topicLength + h.payloadLength;
            if (size <= data.size() - done) {
                const char *body = data.data() + done + sizeof(h);
                if (crc32(0, body, h.topicLength + h.payloadLength) == h.bodyCheck) {
                    events.push_back(Event{std::string(body, h.topicLength),
                                           std::string(body + h.topicLength, h.payloadLength)});
                    done += size;
                    continue;
                }
            } else if (writing && nextHeader(data, done, false) == data.size()) {
                // No good header after it: it may be the record being
                // written (its body has no NUL, so a cut header after it
                // is none).
                return done;
            }
        } else if (headerStartAt(data, done)) {
            return writing ? done : data.size(); // a header cut by the end
        }
        // Torn or bad: skip to the next good header, or to a header that
        // may be the one being written.
        done = nextHeader(data, done, writing);
    }
    return done;
}

} // namespace platform
