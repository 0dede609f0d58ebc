// The event bus's folder sweeping: dead connections and half-built ones go,
// live subscribers of a topic get the record.
#include "bussweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "busliveness.h"
#include "errors.h"
#include "eventqueue.h"
#include "fileio.h"

namespace platform {
namespace {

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

} // namespace

void removeConnectionDir(const std::string &dir)
{
    static const char *const names[] = {"fifo", "queue", "topics", "topics.tmp"};
    for (const char *name : names)
        unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
}

int sweepBus(const char *base, const char *topic, const std::string &record, int &dropError)
{
    dropError = 0;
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
        if (topic != nullptr && subscribedTo(dir, topic) && deliver(dir, fifo, record) != 0)
            dropError = errno;
        close(fifo);
    }
    for (const std::string &dir : stale)
        removeConnectionDir(dir);
    return 0;
}

} // namespace platform
