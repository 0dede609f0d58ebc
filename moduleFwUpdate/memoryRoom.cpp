// How much memory a walk may still take (MemAvailable, memory cgroups).
#include "memoryRoom.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "boxfile.h"

namespace {

// Reads a small text file whole (cut to the buffer); 0 or -1.
int readText(const char *path, char *buf, size_t size)
{
    return readFileText(path, buf, size, 0) > 0 ? 0 : -1;
}

// A result that would be cut short gives -1, so no truncated path is opened. With an empty `b` it
// serves as a bounded string copy.
int joinPath(char *out, size_t size, const char *a, const char *b, const char *c = "")
{
    int n = snprintf(out, size, "%s%s%s", a, b, c);
    return n < 0 || (size_t)n >= size ? -1 : 0;
}

// Text after the digits is ignored: "2048 kB" gives 2048. No digits ("max"), a negative number or
// an overflow gives FW_MEMORY_UNKNOWN.
long long parseNumber(const char *text)
{
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success; a stale value would reject
    // a good number.
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (errno != 0 || end == text || v < 0)
        return FW_MEMORY_UNKNOWN;
    return v;
}

// The room under the limits of the cgroup folder `dir` and of its parents
// up to `top` (the hierarchy's mount point); FW_MEMORY_UNKNOWN when no
// level has a limit. v2: memory.max / memory.current; v1:
// memory.limit_in_bytes / memory.usage_in_bytes. Inactive page cache can
// be reclaimed and counts as room.
void roomUnder(char *dir, const char *top, int v2, struct fwMemoryFigures *out)
{
    const char *limitFile = v2 ? "/memory.max" : "/memory.limit_in_bytes";
    const char *usageFile = v2 ? "/memory.current" : "/memory.usage_in_bytes";
    const char *inactiveKey = v2 ? "inactive_file" : "total_inactive_file";
    size_t topLen = strlen(top);
    // Each round judges one folder, then cuts the last component off `dir` in the caller's buffer.
    // From "/sys/fs/cgroup/a/b" with top "/sys/fs/cgroup" it visits a/b, a and the top itself.
    for (;;) {
        char path[1024], text[8192];
        long long limit = FW_MEMORY_UNKNOWN, usage = FW_MEMORY_UNKNOWN, inactive = 0;
        if (joinPath(path, sizeof(path), dir, limitFile) == 0 && readText(path, text, sizeof(text)) == 0)
            limit = fwParseLimit(text);
        if (limit != FW_MEMORY_UNKNOWN && joinPath(path, sizeof(path), dir, usageFile) == 0 &&
            readText(path, text, sizeof(text)) == 0)
            usage = parseNumber(text);
        // A level lacking either figure is passed over, but its parents are still looked at.
        if (limit != FW_MEMORY_UNKNOWN && usage != FW_MEMORY_UNKNOWN) {
            if (joinPath(path, sizeof(path), dir, "/memory.stat") == 0 && readText(path, text, sizeof(text)) == 0) {
                long long v = fwParseStatValue(text, inactiveKey);
                inactive = v != FW_MEMORY_UNKNOWN ? v : 0;
            }
            // Limit 100 MB, usage 90 MB and 30 MB inactive leave 40 MB. The figures come from
            // separate reads and may not agree, so the result is held between 0 and the limit; a
            // negative room could also be taken for FW_MEMORY_UNKNOWN.
            long long room = limit - usage + inactive;
            if (room < 0)
                room = 0;
            if (room > limit)
                room = limit;
            // `out` carries the minimum over levels and over calls, and cgroupLimit always belongs
            // to the level that gave cgroupRoom.
            if (out->cgroupRoom == FW_MEMORY_UNKNOWN || room < out->cgroupRoom) {
                out->cgroupRoom = room;
                out->cgroupLimit = limit;
            }
        }
        size_t len = strlen(dir);
        if (len <= topLen)
            return;
        char *slash = strrchr(dir, '/');
        if (slash == nullptr || (size_t)(slash - dir) < topLen)
            return;
        *slash = '\0';
    }
}

// Finds the mount of the memory hierarchy in a mountinfo text: the
// cgroup2 mount (v2) or the cgroup mount whose options name "memory" (v1).
// Gives its mount point and the hierarchy path mounted there.
int findMount(FILE *mountinfo, int v2, char *mountPoint, size_t mpSize, char *mountRoot, size_t rootSize)
{
    char *line = nullptr;
    size_t cap = 0;
    int found = -1;
    // The caller passes the same stream for each cgroup line, so every search must start again at
    // the top.
    rewind(mountinfo);
    while (found != 0 && getline(&line, &cap, mountinfo) > 0) {
        char root[1024], point[1024], type[64], options[1024];
        // The number of optional fields before " - " varies, so type and options are counted from
        // that separator, while root and mount point have fixed places at the front.
        const char *dash = strstr(line, " - ");
        if (dash == nullptr || sscanf(line, "%*s %*s %*s %1023s %1023s", root, point) != 2 ||
            sscanf(dash + 3, "%63s %*s %1023s", type, options) != 2)
            continue;
        int match = v2 ? strcmp(type, "cgroup2") == 0 : strcmp(type, "cgroup") == 0;
        if (match && !v2) {
            match = 0;
            // Whole options are compared, so a longer option that merely contains "memory" does
            // not match.
            for (char *opt = strtok(options, ","); opt != nullptr; opt = strtok(nullptr, ","))
                match |= strcmp(opt, "memory") == 0;
        }
        if (match && joinPath(mountPoint, mpSize, point, "") == 0 && joinPath(mountRoot, rootSize, root, "") == 0)
            found = 0;
    }
    free(line);
    return found;
}

} // namespace

long long fwParseMeminfo(const char *meminfo, const char *key)
{
    size_t keyLen = strlen(key);
    for (const char *at = strstr(meminfo, key); at != nullptr; at = strstr(at + 1, key)) {
        // The key must start a line and end at the colon: "Cached" is not found inside
        // "SwapCached:".
        if ((at != meminfo && at[-1] != '\n') || at[keyLen] != ':')
            continue;
        const char *value = at + keyLen + 1;
        long long kib = parseNumber(value + strspn(value, " \t"));
        // The file counts in units of 1024 bytes: 2048 kB becomes 2097152.
        return kib == FW_MEMORY_UNKNOWN ? kib : kib * 1024;
    }
    return FW_MEMORY_UNKNOWN;
}

long long fwParseMemAvailable(const char *meminfo)
{
    return fwParseMeminfo(meminfo, "MemAvailable");
}

long long fwParseStatValue(const char *stat, const char *key)
{
    size_t keyLen = strlen(key);
    for (const char *line = stat; line != nullptr && *line != '\0';) {
        // Matching from the line start keeps "inactive_file" from hitting "total_inactive_file".
        // The byte after the key is read only once the whole key has matched, so it is within the
        // text.
        if (strncmp(line, key, keyLen) == 0 && line[keyLen] == ' ')
            return parseNumber(line + keyLen + 1);
        line = strchr(line, '\n');
        if (line != nullptr)
            line++;
    }
    return FW_MEMORY_UNKNOWN;
}

long long fwParseLimit(const char *text)
{
    long long v = parseNumber(text);
    if (v == FW_MEMORY_UNKNOWN || v >= (1LL << 60))
        return FW_MEMORY_UNKNOWN;
    return v;
}

void fwReadMemoryFigures(const char *fsRoot, struct fwMemoryFigures *out)
{
    const char *root = fsRoot != nullptr ? fsRoot : "";
    out->memAvailable = FW_MEMORY_UNKNOWN;
    out->cgroupRoom = FW_MEMORY_UNKNOWN;
    out->cgroupLimit = FW_MEMORY_UNKNOWN;
    out->memTotal = FW_MEMORY_UNKNOWN;
    out->slabReclaimable = FW_MEMORY_UNKNOWN;
    out->meminfoErrno = 0;

    char path[1024], text[8192];
    if (joinPath(path, sizeof(path), root, "/proc/meminfo") != 0) {
        out->meminfoErrno = ENAMETOOLONG;
    } else if (readFileText(path, text, sizeof(text), 0) < 0) {
        out->meminfoErrno = errno != 0 ? errno : EIO;
    } else {
        out->memAvailable = fwParseMemAvailable(text);
        out->memTotal = fwParseMeminfo(text, "MemTotal");
        out->slabReclaimable = fwParseMeminfo(text, "SReclaimable");
    }

    // Our cgroups: "0::/path" (v2) and "N:...memory...:/path" (v1).
    if (joinPath(path, sizeof(path), root, "/proc/self/cgroup") != 0 || readText(path, text, sizeof(text)) != 0)
        return;
    char mountinfoPath[1024];
    if (joinPath(mountinfoPath, sizeof(mountinfoPath), root, "/proc/self/mountinfo") != 0)
        return;
    FILE *mountinfo = fopen(mountinfoPath, "re");
    if (mountinfo == nullptr)
        return;
    char *save = nullptr;
    for (char *line = strtok_r(text, "\n", &save); line != nullptr; line = strtok_r(nullptr, "\n", &save)) {
        char *c1 = strchr(line, ':');
        char *c2 = c1 != nullptr ? strchr(c1 + 1, ':') : nullptr;
        if (c2 == nullptr)
            continue;
        *c1 = '\0';
        *c2 = '\0';
        const char *controllers = c1 + 1, *cgPath = c2 + 1;
        int v2 = strcmp(line, "0") == 0 && *controllers == '\0';
        int v1 = 0;
        if (!v2) {
            char list[256];
            if (joinPath(list, sizeof(list), controllers, "") != 0)
                continue;
            char *s2 = nullptr;
            for (char *c = strtok_r(list, ",", &s2); c != nullptr; c = strtok_r(nullptr, ",", &s2))
                v1 |= strcmp(c, "memory") == 0;
        }
        if (!v1 && !v2)
            continue;
        char mountPoint[1024], mountRoot[1024];
        if (findMount(mountinfo, v2, mountPoint, sizeof(mountPoint), mountRoot, sizeof(mountRoot)) != 0)
            continue;
        // The cgroup's folder: the mount point plus its path below the
        // hierarchy's part mounted there.
        size_t rootLen = strcmp(mountRoot, "/") == 0 ? 0 : strlen(mountRoot);
        if (rootLen > 0 && strncmp(cgPath, mountRoot, rootLen) != 0)
            continue;
        const char *below = cgPath + rootLen;
        if (strcmp(below, "/") == 0)
            below = "";
        char top[1024], dir[1024];
        if (joinPath(top, sizeof(top), root, mountPoint) != 0 || joinPath(dir, sizeof(dir), top, below) != 0)
            continue;
        roomUnder(dir, top, v2, out);
    }
    fclose(mountinfo);
}

long long fwMemoryAvailable(const struct fwMemoryFigures *m)
{
    long long best = m->memAvailable;
    if (best != FW_MEMORY_UNKNOWN) {
        long long reserve = m->memTotal > 0 ? m->memTotal / FW_MEMORY_RESERVE_SHARE : 0;
        if (m->slabReclaimable > reserve)
            reserve = m->slabReclaimable;
        best -= reserve;
        if (best < 0)
            best = 0;
    }
    if (m->cgroupRoom != FW_MEMORY_UNKNOWN && (best == FW_MEMORY_UNKNOWN || m->cgroupRoom < best))
        best = m->cgroupRoom;
    return best;
}

int fwImageFits(long long imageBytes, const struct fwMemoryFigures *m)
{
    long long available = fwMemoryAvailable(m);
    // Only a known shortage refuses an image.
    if (available == FW_MEMORY_UNKNOWN)
        return 1;
    return imageBytes + FW_MEMORY_HEADROOM <= available ? 1 : 0;
}
