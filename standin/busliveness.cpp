// The event bus's liveness guesses: publishers that may still write, and
// connections half-built by processes that died.
#include "busliveness.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "errors.h"

namespace platform {
namespace {

const time_t STALE_SECONDS = 5; // a "t." folder older than this whose owner is gone

} // namespace

bool processMayRun(int32_t pid)
{
    if (pid <= 0)
        return false;
    bool exists = false;
    keepErrno([&] { exists = kill((pid_t)pid, 0) == 0 || errno == EPERM; });
    return exists;
}

bool staleBuildingDir(const char *base, const char *name)
{
    char *end = nullptr;
    long owner = strtol(name + 2, &end, 10);
    if (end == name + 2 || *end != '.' || owner <= 0 || owner > INT32_MAX || processMayRun((int32_t)owner))
        return false;
    struct stat st;
    std::string dir = std::string(base) + "/" + name;
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && time(nullptr) - st.st_mtime >= STALE_SECONDS;
}

} // namespace platform
