// The stores' tree files: whole reads, and replacement by rename.
#include "storefile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "boardroot.h"
#include "errors.h"
#include "fileio.h"
#include "pausepoint.h"

using nlohmann::json;

namespace platform {

ReadResult readTree(const char *path, json &tree, std::string &why, int &error)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            tree = json::object();
            return READ_MISSING;
        }
        error = errno;
        why = strerror(errno);
        return READ_BROKEN;
    }
    std::string text;
    bool ok = readWholeFile(fd, text, TREE_LIMIT);
    if (!ok) {
        error = errno;
        why = error == EFBIG ? "more than a tree's limit of " + std::to_string(TREE_LIMIT) + " bytes, not read"
                             : strerror(error);
    }
    close(fd);
    if (!ok)
        return READ_BROKEN;
    tree = json::parse(text, nullptr, false);
    if (tree.is_discarded() || !tree.is_object()) {
        error = EIO;
        why = "not a JSON object";
        return READ_BROKEN;
    }
    return READ_OK;
}

int writeTree(const StoreInfo &s, const char *path, const json &tree)
{
    char tmp[PATH_MAX];
    if (snprintf(tmp, sizeof(tmp), "%s.tmp.%d", path, (int)getpid()) >= (int)sizeof(tmp))
        return failWith(ENAMETOOLONG);
    std::string text = tree.dump(-1, ' ', false, json::error_handler_t::replace);
    text += '\n';
    if (text.size() > TREE_LIMIT) {
        fprintf(stderr, "%s: the tree would be %zu bytes, more than its limit of %zu; update not done\n", s.name,
                text.size(), TREE_LIMIT);
        return failWith(EFBIG);
    }
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        int error = errno;
        fprintf(stderr, "%s: cannot create %s: %s\n", s.name, tmp, strerror(error));
        return failWith(error);
    }
    bool ok = writeAll(fd, text.data(), text.size());
    if (ok && s.persistent)
        ok = fsync(fd) == 0;
    int error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok)
        pauseAt(s.pausePoint);
    if (ok && rename(tmp, path) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        fprintf(stderr, "%s: cannot write %s: %s\n", s.name, path, strerror(error));
        unlink(tmp);
        return failWith(error);
    }
    if (s.persistent) {
        char dir[PATH_MAX];
        if (board_path(s.dir, dir, sizeof(dir)) == 0) {
            int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dfd >= 0) {
                fsync(dfd);
                close(dfd);
            }
        }
    }
    return 0;
}

} // namespace platform
