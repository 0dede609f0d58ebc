// The event bus, with no daemon: the calls of platform.h.
//
// Every open connection owns a folder under /tmp/platform/bus/ named
// "c.<pid>.<n>.<random>" that holds:
//   fifo    a named pipe the connection keeps open for reading (its
//           eventbus_fileno); a byte waits in it while events wait (and after a
//           drop, so that the reader cuts its queue back)
//   queue   the waiting events, appended by publishers (eventqueue.h), as
//           records (eventrecord.h)
//   topics  the topics subscribed, one per line (replaced atomically)
// A publisher walks the folder (bussweep.h) and, for every connection
// subscribed to the topic, appends the event to its queue and wakes it.
//
// A connection is built under a "t." name and renamed to "c." only once its
// fifo is held open, so a publisher never mistakes a new one for a dead one.
//
// Every call that fails sets errno: EINVAL for bad arguments or an unusable
// board root, EMSGSIZE for an oversized payload, ENOTCONN for a connection
// whose folder is gone, ENOMEM when memory runs out, otherwise the failed
// system call's own.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "boardroot.h"
#include "bussweep.h"
#include "errors.h"
#include "eventqueue.h"
#include "eventrecord.h"
#include "fileio.h"
#include "platform.h"

using platform::failWith;
using platform::keepErrno;

namespace {

const char *const BUS_DIR = "/tmp/platform/bus";
std::atomic<unsigned> connectionCounter{0};

struct Subscription {
    std::string topic;
    eventbus_callback callback;
    void *context;
};

bool validTopic(const char *topic)
{
    return topic != nullptr && topic[0] != '\0' && strlen(topic) <= EVENTBUS_MAX_TOPIC &&
           strchr(topic, '\n') == nullptr;
}

// A failure on a connection: ENOTCONN when its folder is gone (publishers
// can no longer reach it), the failure's own errno otherwise.
int connectionFailure(const std::string &dir, int error)
{
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 && errno == ENOENT)
        return failWith(ENOTCONN);
    return failWith(error);
}

} // namespace

struct eventbus {
    std::string dir;
    int fifo = -1;
    int queue = -1;
    off_t taken = 0; // where the last take of the queue ended
    std::vector<Subscription> subscriptions;
};

extern "C" eventbus *eventbus_open(void)
{
    try {
        char base[PATH_MAX];
        if (board_path(BUS_DIR, base, sizeof(base)) != 0 || board_make_dirs(BUS_DIR) != 0) {
            keepErrno([] { fprintf(stderr, "eventbus_open: no usable bus folder under the board root\n"); });
            if (errno == 0)
                errno = EINVAL;
            return nullptr;
        }
        platform::Delivery none;
        platform::sweepBus(base, nullptr, std::string(), none);
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        char name[96];
        snprintf(name, sizeof(name), "%d.%u.%lx", (int)getpid(), connectionCounter.fetch_add(1),
                 (unsigned long)(ts.tv_nsec ^ (ts.tv_sec << 20)));
        std::string building = std::string(base) + "/t." + name;
        std::string live = std::string(base) + "/c." + name;
        if (mkdir(building.c_str(), 0700) != 0) {
            keepErrno([] { perror("eventbus_open: mkdir"); });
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
        ok = ok && bus->fifo >= 0 && bus->queue >= 0 && fd >= 0 && rename(building.c_str(), live.c_str()) == 0;
        if (!ok) {
            keepErrno([&] {
                perror("eventbus_open");
                if (bus->fifo >= 0)
                    close(bus->fifo);
                if (bus->queue >= 0)
                    close(bus->queue);
                platform::removeConnectionDir(building);
                delete bus;
            });
            return nullptr;
        }
        return bus;
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
}

extern "C" int eventbus_subscribe(eventbus *bus, const char *topic, eventbus_callback callback, void *context)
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
        if (text.size() > platform::TOPICS_LIMIT) {
            bus->subscriptions.pop_back();
            fprintf(stderr, "eventbus_subscribe: more topics than a connection's limit of %zu bytes\n",
                    platform::TOPICS_LIMIT);
            return failWith(EFBIG);
        }
        std::string tmp = bus->dir + "/topics.tmp";
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool ok = fd >= 0 && platform::writeAll(fd, text.data(), text.size());
        if (fd >= 0 && ok)
            ok = close(fd) == 0;
        else if (fd >= 0)
            keepErrno([&] { close(fd); });
        ok = ok && rename(tmp.c_str(), (bus->dir + "/topics").c_str()) == 0;
        if (!ok) {
            int error = errno;
            bus->subscriptions.pop_back();
            connectionFailure(bus->dir, error);
            keepErrno([] { perror("eventbus_subscribe"); });
            return -1;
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
        std::vector<platform::Event> events;
        if (platform::takeQueue(bus->queue, bus->fifo, bus->taken, events) != 0) {
            keepErrno([] { perror("eventbus_on_data_available"); });
            return -1;
        }
        // The connection's folder must still be there, or publishers can no
        // longer reach it.
        struct stat st;
        if (stat(bus->dir.c_str(), &st) != 0) {
            fprintf(stderr, "eventbus: connection %s is gone\n", bus->dir.c_str());
            return failWith(ENOTCONN);
        }
        for (const platform::Event &e : events) {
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
    platform::removeConnectionDir(bus->dir);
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
        fprintf(stderr, "eventbus_publish: payload of %zu bytes exceeds the limit of %d\n", payloadLength,
                EVENTBUS_MAX_PAYLOAD);
        errno = EMSGSIZE;
        return -2;
    }
    try {
        char base[PATH_MAX];
        if (board_path(BUS_DIR, base, sizeof(base)) != 0) {
            keepErrno([] { fprintf(stderr, "eventbus_publish: no usable bus folder under the board root\n"); });
            return failWith(errno != 0 ? errno : EINVAL);
        }
        std::string record = platform::buildRecord(topic, strlen(topic), payload, payloadLength);
        platform::Delivery delivery;
        if (platform::sweepBus(base, topic, record, delivery) != 0) {
            keepErrno([] { perror("eventbus_publish: opendir"); });
            return -1;
        }
        // A subscriber that did not get the event: the publication failed,
        // for all or for some.
        if (delivery.missed == 0)
            return 0;
        errno = delivery.error;
        return delivery.took > 0 ? EVENTBUS_PUBLISH_PARTIAL : -1;
    } catch (...) {
        return failWith(ENOMEM);
    }
}
