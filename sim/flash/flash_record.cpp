/*
 * Imitates what a power cut does to unsynced file data: a file's content is saved before its first
 * change, dropped once the file is synced, and written back at the cut. The state lives in the
 * caller's FlashRecord, whose dirty map is keyed by inode, so an entry follows its file through
 * renames. flashBeforeChange must run before the change reaches the file, or the saved content
 * would already include it. The per-name counters run on across cuts and feed the JSON and the
 * one-line report.
 */
#include "flash_record.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace sim {

namespace {

bool inodeOf(int fd, ino_t *ino)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    *ino = st.st_ino;
    return true;
}

// The whole content of fd, read from its start.
int readAll(int fd, std::string *out)
{
    out->clear();
    char buf[65536];
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, buf, sizeof(buf), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        if (n == 0)
            return 0;
        out->append(buf, (size_t)n);
        at += n;
    }
}

// Truncates first, so a file that grew since its sync keeps no tail; an empty snapshot needs
// nothing more. A write of zero bytes counts as failure, as retrying it could loop for ever.
bool putBack(int fd, const std::string &text)
{
    if (ftruncate(fd, 0) != 0)
        return false;
    for (size_t done = 0; done < text.size();) {
        ssize_t n = pwrite(fd, text.data() + done, text.size() - done, (off_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

} // namespace

// Returns 0 or a negative errno; on failure no entry is added and no descriptor stays open.
int flashBeforeChange(FlashRecord &r, int fd, const std::string &name, bool created)
{
    ino_t ino;
    if (!inodeOf(fd, &ino))
        return -errno;
    // The first snapshot since the last sync stands: content A, overwritten by B and then C
    // without a sync, goes back to A.
    if (r.dirty.count(ino) != 0)
        return 0;
    // Its own descriptor, for reading (the caller's may be write-only) and
    // because the file may be closed, renamed or unlinked before the cut.
    FlashDirtyFile f;
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    f.fd = open(self.c_str(), O_RDWR | O_CLOEXEC);
    if (f.fd < 0)
        return -errno;
    // A file just created has no synced content, so its snapshot stays empty and a cut leaves it
    // there with zero length.
    f.everSynced = !created;
    if (!created) {
        int rc = readAll(f.fd, &f.synced);
        if (rc != 0) {
            close(f.fd);
            return rc;
        }
    }
    f.name = name;
    // The record now owns the descriptor, until flashSynced or flashCut closes it. While open it
    // also keeps the inode from being freed, so its number cannot pass to another file.
    r.dirty[ino] = std::move(f);
    return 0;
}

void flashWrote(FlashRecord &r, int fd, const std::string &name)
{
    ++r.files[name].writes;
    ino_t ino;
    if (inodeOf(fd, &ino)) {
        auto it = r.dirty.find(ino);
        if (it != r.dirty.end())
            ++it->second.writes;
    }
}

// Both kinds of sync end the dirty state alike; the next change then takes a fresh snapshot.
void flashSynced(FlashRecord &r, int fd, const std::string &name, bool datasync)
{
    FlashFileCounts &c = r.files[name];
    ++(datasync ? c.fdatasyncs : c.fsyncs);
    ino_t ino;
    if (!inodeOf(fd, &ino))
        return;
    auto it = r.dirty.find(ino);
    if (it != r.dirty.end()) {
        close(it->second.fd);
        r.dirty.erase(it);
    }
}

// Only counted: a directory sync leaves the dirty files as they are.
void flashDirSynced(FlashRecord &r, const std::string &name)
{
    ++r.dirSyncs[name];
}

// Covers a renamed folder too: from /a to /b, /a/x becomes /b/x, while /ab stays, since the
// character after the prefix must be a slash.
void flashRenamed(FlashRecord &r, const std::string &from, const std::string &to)
{
    for (auto &kv : r.dirty) {
        std::string &n = kv.second.name;
        if (n == from)
            n = to;
        else if (n.size() > from.size() && n.compare(0, from.size(), from) == 0 && n[from.size()] == '/')
            n = to + n.substr(from.size());
    }
}

// Restores contents only; renames and unlinks made before the cut stand.
std::vector<FlashPutBack> flashCut(FlashRecord &r)
{
    std::vector<FlashPutBack> back;
    for (auto &kv : r.dirty) {
        FlashDirtyFile &f = kv.second;
        struct stat st;
        // An unlinked file has nothing left to put back.
        if (fstat(f.fd, &st) == 0 && st.st_nlink > 0) {
            if (!putBack(f.fd, f.synced))
                fprintf(stderr, "sim_flash_fs: cannot put %s back: %m\n", f.name.c_str());
            back.push_back(FlashPutBack{f.name, f.writes, f.everSynced, f.synced.size()});
            FlashFileCounts &c = r.files[f.name];
            ++c.putBack;
            c.lostWrites += f.writes;
        }
        close(f.fd);
    }
    r.dirty.clear();
    ++r.cuts;
    // The report is ordered by name rather than by inode.
    std::sort(back.begin(), back.end(), [](const FlashPutBack &a, const FlashPutBack &b) { return a.name < b.name; });
    return back;
}

nlohmann::json flashCounts(const FlashRecord &r)
{
    nlohmann::json files = nlohmann::json::object(), dirs = nlohmann::json::object(),
                   unsynced = nlohmann::json::object();
    long writes = 0, fsyncs = 0, fdatasyncs = 0, dirSyncs = 0, putBack = 0, lost = 0;
    for (const auto &kv : r.files) {
        const FlashFileCounts &c = kv.second;
        files[kv.first] = {{"writes", c.writes}, {"fsync", c.fsyncs}, {"fdatasync", c.fdatasyncs},
                           {"putBack", c.putBack}, {"lostWrites", c.lostWrites}};
        writes += c.writes, fsyncs += c.fsyncs, fdatasyncs += c.fdatasyncs, putBack += c.putBack, lost += c.lostWrites;
    }
    for (const auto &kv : r.dirSyncs) {
        dirs[kv.first] = kv.second;
        dirSyncs += kv.second;
    }
    // Files that a cut at this moment would put back.
    for (const auto &kv : r.dirty)
        unsynced[kv.second.name] = kv.second.writes;
    return {{"cuts", r.cuts},         {"asked", r.asked},        {"writes", writes},
            {"fsync", fsyncs},        {"fdatasync", fdatasyncs}, {"fsyncdir", dirSyncs},
            {"putBack", putBack},     {"lostWrites", lost},      {"files", files},
            {"dirs", dirs},           {"unsynced", unsynced}};
}

// Expects flashCut to have run, as it prints the cut number already raised there and the list it
// returned.
std::string flashCutLine(const FlashRecord &r, const std::vector<FlashPutBack> &back)
{
    nlohmann::json c = flashCounts(r);
    std::string line = "cut " + std::to_string(r.cuts) + ": " + std::to_string(back.size()) +
                       (back.size() == 1 ? " file" : " files") + " put back to its last sync";
    for (size_t i = 0; i < back.size(); ++i) {
        const FlashPutBack &b = back[i];
        line += std::string(i == 0 ? " (" : ", ") + b.name + ": " + std::to_string(b.writes) + " unsynced write" +
                (b.writes == 1 ? "" : "s") +
                (b.everSynced ? ", " + std::to_string(b.bytes) + " bytes kept" : ", never synced: empty");
    }
    if (!back.empty())
        line += ")";
    line += "; since the mount " + c["fsync"].dump() + " fsync, " + c["fdatasync"].dump() + " fdatasync, " +
            c["fsyncdir"].dump() + " fsyncdir, " + c["writes"].dump() + " writes";
    return line;
}

} // namespace sim
