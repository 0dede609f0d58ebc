// What the simulated flash keeps at a power cut: per file (by inode), the
// content as of its last sync. A file is clean while nothing changed its
// data since its last sync (or since the mount); its first change after
// that takes a copy of the synced content (a file created since is
// "never synced": empty). A sync makes it clean again; a cut puts every
// file that is not clean back to its copy. Names, folders, modes and times
// count as kept at once (the lenient side); data only once synced.
//
// The counts (syncs, writes, writes lost at cuts) are kept per name the
// calls were made under, folders' syncs apart.
#ifndef SIM_FLASH_RECORD_H
#define SIM_FLASH_RECORD_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

struct FlashFileCounts {
    long writes = 0, fsyncs = 0, fdatasyncs = 0;
    long putBack = 0, lostWrites = 0; // at cuts
};

// A file written since its last sync.
struct FlashDirtyFile {
    int fd = -1;           // a descriptor of its own, to put it back
    std::string synced;    // its content at the last sync
    bool everSynced = false;
    std::string name;      // its name now (renames follow it)
    long writes = 0;       // since its last sync
};

// One file put back at a cut.
struct FlashPutBack {
    std::string name;
    long writes;
    bool everSynced;
    size_t bytes; // the synced content's size
};

struct FlashRecord {
    std::map<ino_t, FlashDirtyFile> dirty;
    std::map<std::string, FlashFileCounts> files;
    std::map<std::string, long> dirSyncs;
    long cuts = 0, asked = 0;
};

// Before a change of the data of the open file fd (named name): a clean
// file's synced content is taken. created: the file is new (never synced).
// 0, or -errno.
int flashBeforeChange(FlashRecord &r, int fd, const std::string &name, bool created);
// A write through fd that took place (after flashBeforeChange).
void flashWrote(FlashRecord &r, int fd, const std::string &name);
// fsync (datasync 0) or fdatasync (1) of fd: the file is clean again.
void flashSynced(FlashRecord &r, int fd, const std::string &name, bool datasync);
void flashDirSynced(FlashRecord &r, const std::string &name);
// A rename: the dirty files named from (or under it) follow it.
void flashRenamed(FlashRecord &r, const std::string &from, const std::string &to);
// The power cut: every dirty file still linked put back to its synced
// content; all files clean afterwards. What was put back, in name order.
std::vector<FlashPutBack> flashCut(FlashRecord &r);
// The counts as a JSON document (see README.md).
nlohmann::json flashCounts(const FlashRecord &r);
// The board log's line for a cut.
std::string flashCutLine(const FlashRecord &r, const std::vector<FlashPutBack> &back);

} // namespace sim

#endif
