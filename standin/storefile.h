// Internal: the tree files of the configuration store and the status store.
//
// A tree is replaced by writing a temporary file "<tree>.tmp.<pid>" and
// renaming it into place, so a reader or a writer killed at any moment sees
// the previous or the new tree, never a mix. The configuration store is
// fsync'ed (file, then folder) so that it survives a power cut.
#ifndef PLATFORM_STOREFILE_H
#define PLATFORM_STOREFILE_H

#include <string>

#include <nlohmann/json.hpp>

namespace platform {

struct StoreInfo {
    const char *name;   // for messages
    const char *dir;    // box folder
    const char *file;   // box path of the tree
    const char *lock;   // box path of the lock file
    int lockWaitMs;     // the longest an update waits for another writer
    bool persistent;    // fsync before rename
    bool recoverBroken; // move a broken tree aside on update
    const char *pausePoint; // where BOX_PAUSE_AT stops a writer before its rename
};

// The most a tree file may hold: a reader refuses a larger one (EFBIG, as
// a broken tree) instead of taking it into memory, and a writer never
// writes one. The box's trees are a few KiB; a parsed tree takes several
// times its text in memory, on a box of 64 MB.
const size_t TREE_LIMIT = 256 * 1024;

enum ReadResult { READ_OK, READ_MISSING, READ_BROKEN };

// Reads the tree at path (a missing file is an empty tree). A broken tree:
// why says what is wrong, error is the errno to report.
ReadResult readTree(const char *path, nlohmann::json &tree, std::string &why, int &error);

// 1 when the tree file at path already holds exactly what an update
// merging doc would write (so the update has nothing to write); 0 when it
// would change, or the file is missing or cannot be read.
int treeHolds(const char *path, const nlohmann::json &doc);

// Replaces the tree at path. 0, or -1 (errno set: EFBIG for a tree over
// TREE_LIMIT) after a message.
int writeTree(const StoreInfo &s, const char *path, const nlohmann::json &tree);

} // namespace platform

#endif
