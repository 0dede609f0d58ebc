// The event bus, with no daemon.
//
// Every open connection owns a folder under /tmp/platform/bus/ named
// "c.<pid>.<n>.<random>" that holds:
//   fifo    a named pipe the connection keeps open for reading (its
//           eventbus_fileno); one byte waits in it exactly while events wait
//   queue   the waiting events, appended by publishers
//   topics  the topics subscribed, one per line (replaced atomically)
// A publisher walks the folder and, for every connection subscribed to the
// topic, appends the event to its queue and writes one byte into its fifo,
// both under an exclusive flock of the queue, without ever blocking on the
// subscriber: a busy subscriber only makes its queue longer, up to
// QUEUE_LIMIT bytes (1 MiB: the box's /tmp is RAM); beyond that the event is
// dropped for that connection. Opening a fifo for writing without blocking
// fails with ENXIO when nobody holds it for reading, which is how a publisher
// learns that a connection's process died.
//
// A connection is built under a "t." name and renamed to "c." only once its
// fifo is held open, so a publisher never mistakes a new one for a dead one.
//
// Records. An event is queued as one record: a header (a magic number with a
// NUL in it, the publisher's pid, the topic's and the payload's lengths, a
// check of topic and payload, a check of the header), then the topic and the
// payload, neither of which holds a NUL. A publisher writes its record whole
// while it holds the queue's lock, or, when it cannot (a short write, a full
// /tmp), cuts the queue back to where it started before it lets go. Only a
// publisher killed in the middle of its write leaves a torn record. The
// reader finds it by the checks and skips it, then looks for the next good
// header by its magic, so no good record after a torn one is lost. A torn
// record at the very end of the queue whose publisher still lives is left
// where it is (it is skipped once a record follows it or its publisher is
// gone).
//
// Leftovers. Every publish and every open also sweeps the bus folder,
// whatever the topics: a connection nobody reads any more (its process died)
// is removed, and so is a "t." folder whose owner is gone and that is older
// than STALE_SECONDS (its process died inside eventbus_open).
//
// Every call that fails sets errno: EINVAL for bad arguments or an unusable
// board root, EMSGSIZE for an oversized payload, ENOTCONN for a connection
// whose folder is gone, ENOMEM when memory runs out, otherwise the failed
// system call's own.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "boardroot.h"
#include "platform.h"

namespace {

const char *const BUS_DIR = "/tmp/platform/bus";
const off_t QUEUE_LIMIT = 1024 * 1024;
const time_t STALE_SECONDS = 5; // a "t." folder older than this whose owner is gone
std::atomic<unsigned> connectionCounter{0};

struct Subscription {
    std::string topic;
    eventbus_callback callback;
    void *context;
};

const char RECORD_MAGIC[4] = {'\0', 'e', 'v', '1'};

struct RecordHeader {
    char magic[4];
    int32_t writer; // pid of the publisher
    uint32_t topicLength;
    uint32_t payloadLength;
    uint32_t bodyCheck;   // CRC-32 of topic and payload
    uint32_t headerCheck; // CRC-32 of the fields above
};
static_assert(sizeof(RecordHeader) == 24, "the record header has no padding");

struct Event {
    std::string topic;
    std::string payload;
};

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

uint32_t crc32(uint32_t crc, const void *data, size_t size)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    crc = ~crc;
    while (size-- > 0)
        crc = crcTable.entry[(crc ^ *p++) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

uint32_t headerCheckOf(const RecordHeader &h)
{
    return crc32(0, &h, offsetof(RecordHeader, headerCheck));
}

int failWith(int error)
{
    errno = error;
    return -1;
}

int lockFd(int fd, int how)
{
    while (flock(fd, how) != 0) {
        if (errno != EINTR)
            return -1;
    }
    return 0;
}

void removeConnectionDir(const std::string &dir)
{
    static const char *const names[] = {"fifo", "queue", "topics", "topics.tmp"};
    for (const char *name : names)
        unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
}

// A process that may still be running: it exists (a zombie too) or it is
// not ours to signal.
bool processMayRun(pid_t pid)
{
    if (pid <= 0)
        return false;
    int saved = errno;
    bool exists = kill(pid, 0) == 0 || errno == EPERM;
    errno = saved;
    return exists;
}

bool readWholeFile(int fd, std::string &out)
{
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        out.append(buf, (size_t)n);
    }
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        data += n;
        size -= (size_t)n;
    }
    return true;
}

bool subscribedTo(const std::string &dir, const char *topic)
{
    int fd = open((dir + "/topics").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text;
    bool ok = readWholeFile(fd, text);
    close(fd);
    if (!ok)
        return false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(start, end - start, topic) == 0 && strlen(topic) == end - start)
            return true;
        start = end + 1;
    }
    return false;
}

std::string buildRecord(const char *topic, size_t topicLength, const char *payload,
                        size_t payloadLength)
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

// The first place after pos where a good header starts, or the end.
size_t nextHeader(const std::string &data, size_t pos)
{
    RecordHeader h;
    for (size_t at = pos + 1; at < data.size(); ++at) {
        const void *zero = memchr(data.data() + at, '\0', data.size() - at);
        if (zero == nullptr)
            break;
        at = (size_t)((const char *)zero - data.data());
        if (validHeaderAt(data, at, h))
            return at;
    }
    return data.size();
}

// Takes the good records of a queue's bytes in order. Returns where the
// bytes to leave in the queue begin: a torn record at the very end whose
// publisher may still be running; the end of the data otherwise.
size_t takeRecords(const std::string &data, std::vector<Event> &events)
{
    size_t pos = 0;
    while (pos < data.size()) {
        RecordHeader h;
        size_t left = data.size() - pos;
        if (validHeaderAt(data, pos, h)) {
            size_t size = sizeof(h) + h.topicLength + h.payloadLength;
            if (size <= left) {
                const char *body = data.data() + pos + sizeof(h);
                if (crc32(0, body, h.topicLength + h.payloadLength) == h.bodyCheck) {
                    events.push_back(Event{std::string(body, h.topicLength),
                                           std::string(body + h.topicLength, h.payloadLength)});
                    pos += size;
                    continue;
                }
            } else {
                size_t next = nextHeader(data, pos);
                if (next == data.size() && processMayRun(h.writer))
                    return pos; // the last record, torn, and its writer lives
            }
        } else if (left < sizeof(h) &&
                   memcmp(data.data() + pos, RECORD_MAGIC, std::min(left, sizeof(RECORD_MAGIC))) == 0) {
            // A header cut short at the end: its writer is known once the
            // pid is there.
            int32_t writer = 0;
            if (left >= offsetof(RecordHeader, writer) + sizeof(writer))
                memcpy(&writer, data.data() + pos + offsetof(RecordHeader, writer), sizeof(writer));
            if (processMayRun(writer))
                return pos;
            return data.size();
        }
        pos = nextHeader(data, pos); // torn or bad: skip to the next good header
    }
    return data.size();
}

// Appends a record to a connection's queue and wakes it. 0 on success, -1
// (errno set) when the event could not be queued.
int deliver(const std::string &dir, int fifo, const std::string &record)
{
    int queue = open((dir + "/queue").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (queue < 0)
        return errno == ENOENT ? 0 : -1; // the connection is being closed
    int rc = 0;
    if (lockFd(queue, LOCK_EX) != 0) {
        rc = -1;
    } else {
        struct stat st;
        if (fstat(queue, &st) != 0) {
            rc = -1;
        } else if (st.st_size + (off_t)record.size() > QUEUE_LIMIT) {
            fprintf(stderr, "eventbus: queue %s is full, event dropped for that connection\n",
                    dir.c_str());
            rc = failWith(ENOSPC);
        } else if (!writeAll(queue, record.data(), record.size())) {
            // Cut the queue back to where this record began: no reader may
            // ever see a part of it.
            int error = errno;
            if (ftruncate(queue, st.st_size) != 0) {
            }
            fprintf(stderr, "eventbus: cannot queue event in %s: %s\n", dir.c_str(), strerror(error));
            rc = failWith(error);
        } else {
            char one = 'e';
            ssize_t n = write(fifo, &one, 1); // EAGAIN: the fifo is full, so readable anyway
            (void)n;
        }
        int error = errno;
        flock(queue, LOCK_UN);
        errno = error;
    }
    int error = errno;
    close(queue);
    errno = error;
    return rc;
}

// A "t." folder left by a process that died inside eventbus_open.
bool staleBuildingDir(const char *base, const char *name)
{
    char *end = nullptr;
    long owner = strtol(name + 2, &end, 10);
    if (end == name + 2 || *end != '.' || owner <= 0 || processMayRun((pid_t)owner))
        return false;
    struct stat st;
    std::string dir = std::string(base) + "/" + name;
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           time(nullptr) - st.st_mtime >= STALE_SECONDS;
}

// Walks the bus folder: removes dead connections and stale "t." folders
// and, given a topic, queues the record for every live connection
// subscribed to it. 0 on success (also when no connection was ever opened);
// -1 with errno set when the folder cannot be read.
int sweepBus(const char *base, const char *topic, const std::string &record)
{
    DIR *d = opendir(base);
    if (d == nullptr)
        return errno == ENOENT ? 0 : -1;
    std::vector<std::string> connections, stale;
    while (struct dirent *e = readdir(d)) {
        if (strncmp(e->d_name, "c.", 2) == 0)
            connections.push_back(std::string(base) + "/" + e->d_name);
        else if (strncmp(e->d_name, "t.", 2) == 0 && staleBuildingDir(base, e->d_name))
            stale.push_back(std::string(base) + "/" + e->d_name);
    }
    closedir(d);
    for (const std::string &dir : connections) {
        int fifo = open((dir + "/fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fifo < 0) {
            // ENXIO: nobody reads it any more, the subscriber died. ENOENT:
            // the connection was being closed when its process died.
            if (errno == ENXIO || errno == ENOENT)
                removeConnectionDir(dir);
            continue;
        }
        if (topic != nullptr && subscribedTo(dir, topic))
            deliver(dir, fifo, record);
        close(fifo);
    }
    for (const std::string &dir : stale)
        removeConnectionDir(dir);
    return 0;
}

bool validTopic(const char *topic)
{
    return topic != nullptr && topic[0] != '\0' && strlen(topic) <= EVENTBUS_MAX_TOPIC &&
           strchr(topic, '\n') == nullptr;
}

} // namespace

struct eventbus {
    std::string dir;
    int fifo = -1;
    int queue = -1;
    std::vector<Subscription> subscriptions;
};

extern "C" eventbus *eventbus_open(void)
{
    try {
        char base[PATH_MAX];
        if (board_path(BUS_DIR, base, sizeof(base)) != 0 || board_make_dirs(BUS_DIR) != 0) {
            int error = errno;
            fprintf(stderr, "eventbus_open: no usable bus folder under the board root\n");
            errno = error != 0 ? error : EINVAL;
            return nullptr;
        }
        sweepBus(base, nullptr, std::string());
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        char name[96];
        snprintf(name, sizeof(name), "%d.%u.%lx", (int)getpid(), connectionCounter.fetch_add(1),
                 (unsigned long)(ts.tv_nsec ^ (ts.tv_sec << 20)));
        std::string building = std::string(base) + "/t." + name;
        std::string live = std::string(base) + "/c." + name;
        if (mkdir(building.c_str(), 0700) != 0) {
            int error = errno;
            perror("eventbus_open: mkdir");
            errno = error;
            return nullptr;
        }
        eventbus *bus = new eventbus;
        bus->dir = live;
        bool ok = mkfifo((building + "/fifo").c_str(), 0600) == 0;
        if (ok)
            bus->fifo = open((building + "/fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (ok)
            bus->queue = open((building + "/queue").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        int fd = ok ? open((building + "/topics").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600) : -1;
        if (fd >= 0)
            close(fd);
        ok = ok && bus->fifo >= 0 && bus->queue >= 0 && fd >= 0 &&
             rename(building.c_str(), live.c_str()) == 0;
        if (!ok) {
            int error = errno;
            perror("eventbus_open");
            if (bus->fifo >= 0)
                close(bus->fifo);
            if (bus->queue >= 0)
                close(bus->queue);
            removeConnectionDir(building);
            delete bus;
            errno = error;
            return nullptr;
        }
        return bus;
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
}

extern "C" int eventbus_subscribe(eventbus *bus, const char *topic, eventbus_callback callback,
                                  void *context)
{
    if (bus == nullptr || callback == nullptr || !validTopic(topic)) {
        fprintf(stderr, "eventbus_subscribe: invalid arguments\n");
        return failWith(EINVAL);
    }
    try {
        bus->subscriptions.push_back(Subscription{topic, callback, context});
        std::string text;
        for (const Subscription &s : bus->subscriptions)
            text += s.topic + "\n";
        std::string tmp = bus->dir + "/topics.tmp";
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool ok = fd >= 0 && writeAll(fd, text.data(), text.size());
        int error = errno;
        if (fd >= 0 && close(fd) != 0 && ok) {
            ok = false;
            error = errno;
        }
        if (ok && rename(tmp.c_str(), (bus->dir + "/topics").c_str()) != 0) {
            ok = false;
            error = errno;
        }
        if (!ok) {
            errno = error;
            perror("eventbus_subscribe");
            bus->subscriptions.pop_back();
            return failWith(error);
        }
        return 0;
    } catch (...) {
        return failWith(ENOMEM);
    }
}

extern "C" int eventbus_fileno(eventbus *bus)
{
    if (bus == nullptr)
        return failWith(EINVAL);
    return bus->fifo;
}

extern "C" int eventbus_on_data_available(eventbus *bus)
{
    if (bus == nullptr)
        return failWith(EINVAL);
    try {
        std::string data;
        std::vector<Event> events;
        if (lockFd(bus->queue, LOCK_EX) != 0) {
            int error = errno;
            perror("eventbus_on_data_available");
            return failWith(error);
        }
        bool ok = lseek(bus->queue, 0, SEEK_SET) == 0 && readWholeFile(bus->queue, data);
        size_t keep = ok ? takeRecords(data, events) : 0;
        ok = ok && ftruncate(bus->queue, 0) == 0;
        if (ok && keep < data.size()) {
            ssize_t n = pwrite(bus->queue, data.data() + keep, data.size() - keep, 0);
            (void)n; // a torn record cut shorter stays a torn record
        }
        int error = errno;
        char drain[256];
        while (read(bus->fifo, drain, sizeof(drain)) > 0) {
        }
        flock(bus->queue, LOCK_UN);
        if (!ok) {
            errno = error;
            perror("eventbus_on_data_available");
            return failWith(error);
        }
        // The connection's folder must still be there, or publishers can no
        // longer reach it.
        struct stat st;
        if (stat(bus->dir.c_str(), &st) != 0) {
            fprintf(stderr, "eventbus: connection %s is gone\n", bus->dir.c_str());
            return failWith(ENOTCONN);
        }
        for (const Event &e : events) {
            // Callbacks may subscribe further: index, do not iterate.
            for (size_t i = 0; i < bus->subscriptions.size(); ++i) {
                if (bus->subscriptions[i].topic == e.topic)
                    bus->subscriptions[i].callback(bus->subscriptions[i].context, e.payload.c_str());
            }
        }
        return 0;
    } catch (...) {
        return failWith(ENOMEM);
    }
}

extern "C" void eventbus_close(eventbus *bus)
{
    if (bus == nullptr)
        return;
    removeConnectionDir(bus->dir);
    close(bus->fifo);
    close(bus->queue);
    delete bus;
}

extern "C" int eventbus_publish(const char *topic, const char *payload)
{
    if (!validTopic(topic) || payload == nullptr) {
        fprintf(stderr, "eventbus_publish: invalid topic\n");
        return failWith(EINVAL);
    }
    size_t payloadLength = strlen(payload);
    if (payloadLength > EVENTBUS_MAX_PAYLOAD) {
        fprintf(stderr, "eventbus_publish: payload of %zu bytes exceeds the limit of %d\n",
                payloadLength, EVENTBUS_MAX_PAYLOAD);
        errno = EMSGSIZE;
        return -2;
    }
    try {
        char base[PATH_MAX];
        if (board_path(BUS_DIR, base, sizeof(base)) != 0) {
            int error = errno;
            fprintf(stderr, "eventbus_publish: no usable bus folder under the board root\n");
            return failWith(error != 0 ? error : EINVAL);
        }
        std::string record = buildRecord(topic, strlen(topic), payload, payloadLength);
        if (sweepBus(base, topic, record) != 0) {
            int error = errno;
            perror("eventbus_publish: opendir");
            return failWith(error);
        }
        return 0;
    } catch (...) {
        return failWith(ENOMEM);
    }
}
