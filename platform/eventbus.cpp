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
// subscriber: a busy subscriber only makes its queue longer (up to
// QUEUE_LIMIT bytes). Opening a fifo for writing without blocking fails with
// ENXIO when nobody holds it for reading, which is how a publisher learns
// that a connection's process died; it removes that folder.
//
// A connection is built under a "t." name and renamed to "c." only once its
// fifo is held open, so a publisher never mistakes a new one for a dead one.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "boardroot.h"
#include "platform.h"

namespace {

const char *const BUS_DIR = "/tmp/platform/bus";
const off_t QUEUE_LIMIT = 8 * 1024 * 1024;
std::atomic<unsigned> connectionCounter{0};

struct Subscription {
    std::string topic;
    eventbus_callback callback;
    void *context;
};

struct RecordHeader {
    uint32_t topicLength;
    uint32_t payloadLength;
};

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

// 0 delivered (or the connection is gone), -1 on a failure worth reporting.
int deliver(const std::string &dir, const std::string &record)
{
    int fifo = open((dir + "/fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo < 0) {
        if (errno == ENXIO) // nobody reads it any more: the subscriber died
            removeConnectionDir(dir);
        return 0;
    }
    int queue = open((dir + "/queue").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (queue < 0) {
        close(fifo);
        return 0;
    }
    int rc = 0;
    if (lockFd(queue, LOCK_EX) == 0) {
        struct stat st;
        if (fstat(queue, &st) == 0 && st.st_size + (off_t)record.size() > QUEUE_LIMIT) {
            fprintf(stderr, "eventbus: queue %s is full, event dropped\n", dir.c_str());
            rc = -1;
        } else if (!writeAll(queue, record.data(), record.size())) {
            fprintf(stderr, "eventbus: cannot queue event in %s: %s\n", dir.c_str(), strerror(errno));
            rc = -1;
        } else {
            char one = 'e';
            ssize_t n = write(fifo, &one, 1); // EAGAIN: the fifo is full, so readable anyway
            (void)n;
        }
        flock(queue, LOCK_UN);
    }
    close(queue);
    close(fifo);
    return rc;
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
        if (board_make_dirs(BUS_DIR) != 0 || board_path(BUS_DIR, base, sizeof(base)) != 0) {
            fprintf(stderr, "eventbus_open: no usable bus folder under the board root\n");
            return nullptr;
        }
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        char name[96];
        snprintf(name, sizeof(name), "%d.%u.%lx", (int)getpid(), connectionCounter.fetch_add(1),
                 (unsigned long)(ts.tv_nsec ^ (ts.tv_sec << 20)));
        std::string building = std::string(base) + "/t." + name;
        std::string live = std::string(base) + "/c." + name;
        if (mkdir(building.c_str(), 0700) != 0) {
            perror("eventbus_open: mkdir");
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
            perror("eventbus_open");
            if (bus->fifo >= 0)
                close(bus->fifo);
            if (bus->queue >= 0)
                close(bus->queue);
            removeConnectionDir(building);
            delete bus;
            return nullptr;
        }
        return bus;
    } catch (...) {
        return nullptr;
    }
}

extern "C" int eventbus_subscribe(eventbus *bus, const char *topic, eventbus_callback callback,
                                  void *context)
{
    if (bus == nullptr || topic == nullptr || callback == nullptr || topic[0] == '\0' ||
        strlen(topic) > EVENTBUS_MAX_TOPIC || strchr(topic, '\n') != nullptr) {
        fprintf(stderr, "eventbus_subscribe: invalid arguments\n");
        return -1;
    }
    try {
        bus->subscriptions.push_back(Subscription{topic, callback, context});
        std::string text;
        for (const Subscription &s : bus->subscriptions)
            text += s.topic + "\n";
        std::string tmp = bus->dir + "/topics.tmp";
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool ok = fd >= 0 && writeAll(fd, text.data(), text.size());
        if (fd >= 0)
            close(fd);
        if (!ok || rename(tmp.c_str(), (bus->dir + "/topics").c_str()) != 0) {
            // The caller reports errno too: keep the reason across this report
            // (perror may change errno when standard error is not readable).
            int reason = errno;
            perror("eventbus_subscribe");
            bus->subscriptions.pop_back();
            errno = reason;
            return -1;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

extern "C" int eventbus_fileno(eventbus *bus)
{
    return bus == nullptr ? -1 : bus->fifo;
}

extern "C" int eventbus_on_data_available(eventbus *bus)
{
    if (bus == nullptr)
        return -1;
    try {
        std::string data;
        if (lockFd(bus->queue, LOCK_EX) != 0)
            return -1;
        bool ok = lseek(bus->queue, 0, SEEK_SET) == 0 && readWholeFile(bus->queue, data) &&
                  ftruncate(bus->queue, 0) == 0;
        char drain[256];
        while (read(bus->fifo, drain, sizeof(drain)) > 0) {
        }
        flock(bus->queue, LOCK_UN);
        if (!ok) {
            perror("eventbus_on_data_available");
            return -1;
        }
        // The connection's folder must still be there, or publishers can no
        // longer reach it.
        struct stat st;
        if (stat(bus->dir.c_str(), &st) != 0) {
            fprintf(stderr, "eventbus: connection %s is gone\n", bus->dir.c_str());
            return -1;
        }
        size_t pos = 0;
        while (pos + sizeof(RecordHeader) <= data.size()) {
            RecordHeader h;
            memcpy(&h, data.data() + pos, sizeof(h));
            pos += sizeof(h);
            if ((size_t)h.topicLength + h.payloadLength + 2 > data.size() - pos)
                break;
            std::string topic(data, pos, h.topicLength);
            pos += h.topicLength + 1;
            std::string payload(data, pos, h.payloadLength);
            pos += h.payloadLength + 1;
            // Callbacks may subscribe further: index, do not iterate.
            for (size_t i = 0; i < bus->subscriptions.size(); ++i) {
                if (bus->subscriptions[i].topic == topic)
                    bus->subscriptions[i].callback(bus->subscriptions[i].context, payload.c_str());
            }
        }
        return 0;
    } catch (...) {
        return -1;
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
    if (topic == nullptr || payload == nullptr || topic[0] == '\0' ||
        strlen(topic) > EVENTBUS_MAX_TOPIC || strchr(topic, '\n') != nullptr) {
        fprintf(stderr, "eventbus_publish: invalid topic\n");
        return -1;
    }
    size_t payloadLength = strlen(payload);
    if (payloadLength > EVENTBUS_MAX_PAYLOAD) {
        fprintf(stderr, "eventbus_publish: payload of %zu bytes exceeds the limit of %d\n",
                payloadLength, EVENTBUS_MAX_PAYLOAD);
        return -2;
    }
    try {
        char base[PATH_MAX];
        if (board_path(BUS_DIR, base, sizeof(base)) != 0) {
            fprintf(stderr, "eventbus_publish: no usable bus folder under the board root\n");
            return -1;
        }
        RecordHeader h{(uint32_t)strlen(topic), (uint32_t)payloadLength};
        std::string record((const char *)&h, sizeof(h));
        record.append(topic);
        record.push_back('\0');
        record.append(payload, payloadLength);
        record.push_back('\0');

        DIR *d = opendir(base);
        if (d == nullptr) {
            if (errno == ENOENT) // no connection was ever opened: nobody listens
                return 0;
            perror("eventbus_publish: opendir");
            return -1;
        }
        std::vector<std::string> targets;
        while (struct dirent *e = readdir(d)) {
            if (strncmp(e->d_name, "c.", 2) == 0)
                targets.push_back(std::string(base) + "/" + e->d_name);
        }
        closedir(d);
        for (const std::string &dir : targets) {
            if (subscribedTo(dir, topic))
                deliver(dir, record);
        }
        return 0;
    } catch (...) {
        return -1;
    }
}
