// The stores' recovery from writers that died and from broken trees.
#include "storerecovery.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "boardroot.h"
#include "errors.h"

namespace platform {

void removeDeadTemporaries(const StoreInfo &s)
{
    char dir[PATH_MAX];
    if (board_path(s.dir, dir, sizeof(dir)) != 0)
        return;
    // The part of s.file after its last slash, which it must have, plus the suffix writeTree gives
    // its temporaries.
    std::string prefix = std::string(strrchr(s.file, '/') + 1) + ".tmp.";
    DIR *d = opendir(dir);
    if (d == nullptr)
        return;
    // Names are gathered first and removed after closedir, so the folder does not change while it
    // is being read.
    std::vector<std::string> dead;
    while (struct dirent *e = readdir(d)) {
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0)
            continue;
        const char *digits = e->d_name + prefix.size();
        char *end = nullptr;
        long pid = strtol(digits, &end, 10);
        // strtol would also take blanks or a sign before the number, hence the test of the first
        // character.
        if (end == digits || *end != '\0' || digits[0] < '0' || digits[0] > '9' || pid <= 0 ||
            pid == (long)getpid())
            continue;
        // Signal 0 only asks whether the process exists. EPERM means it does, so just ESRCH
        // condemns a file.
        if (kill((pid_t)pid, 0) != 0 && errno == ESRCH)
            dead.push_back(std::string(dir) + "/" + e->d_name);
    }
    closedir(d);
    for (const std::string &path : dead)
        unlink(path.c_str());
}

int setBrokenTreeAside(const StoreInfo &s, const char *file, const std::string &why, int error)
{
    char aside[PATH_MAX];
    // rename replaces an earlier .broken file, so the latest one is kept.
    if (snprintf(aside, sizeof(aside), "%s.broken", file) >= (int)sizeof(aside) || rename(file, aside) != 0) {
        fprintf(stderr, "%s: %s is unreadable (%s) and cannot be moved aside\n", s.name, file, why.c_str());
        // The errno given back is the caller's, not rename's.
        return failWith(error);
    }
    fprintf(stderr, "%s: %s was unreadable (%s); kept as %s, starting from an empty tree\n", s.name, file,
            why.c_str(), aside);
    return 0;
}

} // namespace platform
