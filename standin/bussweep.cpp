// The event bus's folder sweeping: dead connections and half-built ones go,
// live subscribers of a topic get the record.
#include "bussweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "busliveness.h"
#include "errors.h"
#include "eventqueue.h"
#include "fileio.h"

namespace platform {
namespace {

// 1 when the connection in dir subscribes to topic, 0 when it does not (or
// is being closed), -1 (errno set) when its topics cannot be read.
int subscribedTo(const std::string &dir, const char *topic)
{
    int fd = open((dir + "/topics").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    std::string text;
    bool ok = readWholeFile(fd, text, TOPICS_LIMIT);
    keepErrno([&] { close(fd); });
    if (!ok)
        return -1;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(start, end - start, topic) == 0 && strlen(topic) == end - start)
            return 1;
        start = end + 1;
    }
    return 0;
}

// A connection a publication could not reach: told, and counted as one
// that did not take it.
void unreached(const std::string &dir, const char *what, Delivery &delivery)
{
    delivery.error = errno;
    ++delivery.missed;
    fprintf(stderr, "eventbus: cannot %s of %s: %s, event not delivered to that connection\n", what, dir.c_str(),
            strerror(delivery.error));
}

} // namespace

void removeConnectionDir(const std::string &dir)
{
    static const char *const names[] = {"fifo", "queue", "topics", "topics.tmp"};
    for (const char *name : names)
        unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
}

int sweepBus(const char *base, const char *topic, const std::string &record, Delivery &delivery)
{
    delivery = Delivery();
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
            // the connection was being closed when its process died. Any
            // other reason (no descriptor left): a connection not reached.
            if (errno == ENXIO || errno == ENOENT)
                removeConnectionDir(dir);
            else if (topic != nullptr)
                unreached(dir, "open the fifo", delivery);
            continue;
        }
        int subscribed = topic != nullptr ? subscribedTo(dir, topic) : 0;
        if (subscribed < 0) {
            unreached(dir, "read the topics", delivery);
        } else if (subscribed > 0) {
            if (deliver(dir, fifo, record) == 0) {
                ++delivery.took;
            } else {
                delivery.error = errno;
                ++delivery.missed;
            }
        }
        close(fifo);
    }
    for (const std::string &dir : stale)
        removeConnectionDir(dir);
    return 0;
}

} // namespace platform
