// The stores' tree files: whole reads, and replacement by rename.
#include "storefile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "boardroot.h"
#include "boxfile.h"
#include "errors.h"
#include "fileio.h"
#include "pausepoint.h"
#include "treemerge.h"

using nlohmann::json;

namespace platform {

namespace {

// The text of a tree file: the tree on one line.
std::string treeText(const json &tree)
{
    std::string text = tree.dump(-1, ' ', false, json::error_handler_t::replace);
    text += '\n';
    return text;
}

// The whole file at path, or false with errno set.
bool readText(const char *path, std::string &text)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = readWholeFile(fd, text, TREE_LIMIT);
    int error = errno;
    close(fd);
    errno = error;
    return ok;
}

} // namespace

ReadResult readTree(const char *path, json &tree, std::string &why, int &error)
{
    std::string text;
    if (!readText(path, text)) {
        if (errno == ENOENT) {
            tree = json::object();
            return READ_MISSING;
        }
        error = errno;
        why = error == EFBIG ? "more than a tree's limit of " + std::to_string(TREE_LIMIT) + " bytes, not read"
                             : strerror(error);
        return READ_BROKEN;
    }
    tree = json::parse(text, nullptr, false);
    if (tree.is_discarded() || !tree.is_object()) {
        error = EIO;
        why = "not a JSON object";
        return READ_BROKEN;
    }
    return READ_OK;
}

int treeHolds(const char *path, const json &doc)
{
    // The comparison is of the text the update would write, so a value
    // written in another form (1.0 for 1) still counts as a change.
    std::string text;
    if (!readText(path, text))
        return 0;
    json tree = json::parse(text, nullptr, false);
    if (tree.is_discarded() || !tree.is_object())
        return 0;
    merge(tree, doc);
    return treeText(tree) == text ? 1 : 0;
}

int writeTree(const StoreInfo &s, const char *path, const json &tree)
{
    char tmp[PATH_MAX];
    if (snprintf(tmp, sizeof(tmp), "%s.tmp.%d", path, (int)getpid()) >= (int)sizeof(tmp))
        return failWith(ENAMETOOLONG);
    std::string text = treeText(tree);
    if (text.size() > TREE_LIMIT) {
        fprintf(stderr, "%s: the tree would be %zu bytes, more than its limit of %zu; update not done\n", s.name,
                text.size(), TREE_LIMIT);
        return failWith(EFBIG);
    }
    // A persistent tree is synced, and so is its folder after the rename.
    char dir[PATH_MAX];
    bool syncDir = s.persistent && board_path(s.dir, dir, sizeof(dir)) == 0;
    bool ok = writeTemporary(tmp, text.data(), text.size(), 0644, s.persistent) == 0;
    if (ok)
        pauseAt(s.pausePoint);
    if (!ok || renameTemporary(tmp, path, syncDir ? dir : nullptr, 0) != 0) {
        int error = errno;
        fprintf(stderr, "%s: cannot write %s: %s\n", s.name, path, strerror(error));
        return failWith(error);
    }
    return 0;
}

} // namespace platform
