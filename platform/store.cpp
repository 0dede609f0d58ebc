// The configuration store and the status store: one JSON tree each, in one
// file each.
//
// Writers serialise on an advisory lock (flock on a lock file beside the
// tree) around read-merge-write, and replace the tree by writing a temporary
// file and renaming it into place, so a reader or a writer killed at any
// moment sees the previous or the new tree, never a mix. The configuration
// store is fsync'ed (file, then folder) so that it survives a power cut.
//
// A tree file that cannot be read or is not a JSON object:
//  - configuration store: every call fails with a message naming the file;
//    the file is left alone for an engineer (user settings are never reset
//    behind anyone's back).
//  - status store (volatile, rebuilt by the programs): a query fails with a
//    message; the next update moves the broken file aside to
//    "status.json.broken", says so, and starts again from an empty tree.
//
// A writer killed between creating its temporary file and renaming it leaves
// "<tree>.tmp.<pid>" behind; the next writer, under the lock, removes every
// such file whose writer is gone (on flash they would pile up for ever).
//
// Every call that fails sets errno: EINVAL for a document or query that is
// not a JSON object (or names no leaf) and for an unusable board root, EIO
// for a tree file that is not JSON, ENOMEM when memory runs out, otherwise
// the failed system call's own.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

#include "boardroot.h"
#include "errors.h"
#include "fileio.h"
#include "token.h"

using nlohmann::json;

namespace {

struct StoreInfo {
    const char *name;    // for messages
    const char *dir;     // box folder
    const char *file;    // box path of the tree
    const char *lock;    // box path of the lock file
    bool persistent;     // fsync before rename
    bool recoverBroken;  // move a broken tree aside on update
};

const StoreInfo configStore = {"configuration store", "/mnt/mtd/platform",
                               "/mnt/mtd/platform/config.json", "/mnt/mtd/platform/config.lock",
                               true, false};
const StoreInfo statusStore = {"status store", "/tmp/platform", "/tmp/platform/status.json",
                               "/tmp/platform/status.lock", false, true};

enum ReadResult { READ_OK, READ_MISSING, READ_BROKEN };

using platform::failWith;

json_token *noToken(int error)
{
    errno = error;
    return nullptr;
}

// A broken tree: why says what is wrong, error is the errno to report.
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
    bool ok = platform::readWholeFile(fd, text);
    if (!ok) {
        error = errno;
        why = strerror(errno);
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

// Removes the temporary files "<tree>.tmp.<pid>" of writers that are gone.
// Called with the store's lock held, so no live writer is half-way.
void removeDeadTemporaries(const StoreInfo &s)
{
    char dir[PATH_MAX];
    if (board_path(s.dir, dir, sizeof(dir)) != 0)
        return;
    std::string prefix = std::string(strrchr(s.file, '/') + 1) + ".tmp.";
    DIR *d = opendir(dir);
    if (d == nullptr)
        return;
    std::vector<std::string> dead;
    while (struct dirent *e = readdir(d)) {
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0)
            continue;
        const char *digits = e->d_name + prefix.size();
        char *end = nullptr;
        long pid = strtol(digits, &end, 10);
        if (end == digits || *end != '\0' || digits[0] < '0' || digits[0] > '9' || pid <= 0 ||
            pid == (long)getpid())
            continue;
        if (kill((pid_t)pid, 0) != 0 && errno == ESRCH)
            dead.push_back(std::string(dir) + "/" + e->d_name);
    }
    closedir(d);
    for (const std::string &path : dead)
        unlink(path.c_str());
}

int writeTree(const StoreInfo &s, const char *path, const json &tree)
{
    char tmp[PATH_MAX];
    if (snprintf(tmp, sizeof(tmp), "%s.tmp.%d", path, (int)getpid()) >= (int)sizeof(tmp))
        return -1;
    std::string text = tree.dump(-1, ' ', false, json::error_handler_t::replace);
    text += '\n';
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        int error = errno;
        fprintf(stderr, "%s: cannot create %s: %s\n", s.name, tmp, strerror(error));
        return failWith(error);
    }
    bool ok = platform::writeAll(fd, text.data(), text.size());
    if (ok && s.persistent)
        ok = fsync(fd) == 0;
    int error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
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

// Objects merge key by key; anything else replaces what stood at its key.
void merge(json &tree, const json &doc)
{
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (it.value().is_object()) {
            json &child = tree[it.key()];
            if (!child.is_object())
                child = json::object();
            merge(child, it.value());
        } else {
            tree[it.key()] = it.value();
        }
    }
}

// The query document with each innermost empty object (or leaf) filled with
// what the tree holds at that place. A leaf the tree lacks is left out.
json project(const json &query, const json *tree)
{
    json result = json::object();
    for (auto it = query.begin(); it != query.end(); ++it) {
        const json *sub = nullptr;
        if (tree != nullptr && tree->is_object()) {
            auto found = tree->find(it.key());
            if (found != tree->end())
                sub = &*found;
        }
        if (it.value().is_object() && !it.value().empty())
            result[it.key()] = project(it.value(), sub);
        else if (sub != nullptr)
            result[it.key()] = *sub;
        else if (it.value().is_object())
            result[it.key()] = json::object(); // a missing branch reads empty
        // a missing leaf stays missing: the value the query names it with is
        // not the tree's
    }
    return result;
}

class FileLock {
public:
    explicit FileLock(const char *path) { retry(path); }
    void retry(const char *path)
    {
        fd_ = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0 && !platform::lockExclusive(fd_)) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~FileLock()
    {
        if (fd_ >= 0)
            close(fd_); // releases the lock
    }
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

int storeUpdate(const StoreInfo &s, const char *document)
{
    if (document == nullptr) {
        fprintf(stderr, "%s: no document\n", s.name);
        return failWith(EINVAL);
    }
    try {
        json doc = json::parse(document, nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) {
            fprintf(stderr, "%s: update is not a JSON object: %.200s\n", s.name, document);
            return failWith(EINVAL);
        }
        char file[PATH_MAX], lockPath[PATH_MAX];
        if (board_path(s.file, file, sizeof(file)) != 0 ||
            board_path(s.lock, lockPath, sizeof(lockPath)) != 0) {
            int error = errno;
            fprintf(stderr, "%s: no usable path under the board root\n", s.name);
            return failWith(error);
        }
        FileLock lock(lockPath);
        if (!lock.held() && errno == ENOENT && board_make_dirs(s.dir) == 0)
            lock.retry(lockPath); // the store's first write: its folder is made now
        if (!lock.held()) {
            int error = errno;
            fprintf(stderr, "%s: cannot lock %s: %s\n", s.name, lockPath, strerror(error));
            return failWith(error);
        }
        removeDeadTemporaries(s);
        json tree;
        std::string why;
        int error = 0;
        if (readTree(file, tree, why, error) == READ_BROKEN) {
            if (!s.recoverBroken) {
                fprintf(stderr, "%s: %s is unreadable (%s); update refused\n", s.name, file,
                        why.c_str());
                return failWith(error);
            }
            char aside[PATH_MAX];
            if (snprintf(aside, sizeof(aside), "%s.broken", file) >= (int)sizeof(aside) ||
                rename(file, aside) != 0) {
                fprintf(stderr, "%s: %s is unreadable (%s) and cannot be moved aside\n", s.name,
                        file, why.c_str());
                return failWith(error);
            }
            fprintf(stderr, "%s: %s was unreadable (%s); kept as %s, starting from an empty tree\n",
                    s.name, file, why.c_str(), aside);
            tree = json::object();
        }
        merge(tree, doc);
        return writeTree(s, file, tree);
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "%s: update failed: out of memory\n", s.name);
        return failWith(ENOMEM);
    } catch (const std::exception &e) {
        fprintf(stderr, "%s: update failed: %s\n", s.name, e.what());
        return failWith(EIO);
    } catch (...) {
        return failWith(EIO);
    }
}

json_token *storeQuery(const StoreInfo &s, const char *query)
{
    if (query == nullptr)
        return noToken(EINVAL);
    try {
        json q = json::parse(query, nullptr, false);
        if (q.is_discarded() || !q.is_object()) {
            fprintf(stderr, "%s: query is not a JSON object: %.200s\n", s.name, query);
            return noToken(EINVAL);
        }
        char file[PATH_MAX];
        if (board_path(s.file, file, sizeof(file)) != 0) {
            int error = errno;
            fprintf(stderr, "%s: no usable path under the board root\n", s.name);
            return noToken(error);
        }
        json tree;
        std::string why;
        int error = 0;
        if (readTree(file, tree, why, error) == READ_BROKEN) {
            fprintf(stderr, "%s: %s is unreadable (%s)\n", s.name, file, why.c_str());
            return noToken(error);
        }
        json_token *t = platform::makeToken(q.empty() ? std::move(tree) // "{}": the whole tree
                                                      : project(q, &tree));
        return t != nullptr ? t : noToken(ENOMEM);
    } catch (const std::bad_alloc &) {
        return noToken(ENOMEM);
    } catch (...) {
        return noToken(EIO);
    }
}

} // namespace

extern "C" int user_config_update(const char *document)
{
    return storeUpdate(configStore, document);
}

extern "C" json_token *user_config_query_to_json_token(const char *query)
{
    return storeQuery(configStore, query);
}

extern "C" int user_status_update(const char *document)
{
    return storeUpdate(statusStore, document);
}

extern "C" json_token *user_status_query_to_json_token(const char *query)
{
    return storeQuery(statusStore, query);
}

extern "C" int user_status_query_boolean(const char *document, int *value)
{
    if (value != nullptr)
        *value = 0;
    if (document == nullptr || value == nullptr)
        return failWith(EINVAL);
    try {
        json doc = json::parse(document, nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) {
            fprintf(stderr, "status store: query is not a JSON object: %.200s\n", document);
            return failWith(EINVAL);
        }
        // The document names one leaf: follow its single path of keys.
        std::string path;
        const json *node = &doc;
        while (node->is_object() && node->size() == 1) {
            if (!path.empty())
                path += '.';
            path += node->begin().key();
            node = &node->begin().value();
        }
        if (path.empty() || node->is_object()) {
            fprintf(stderr, "status store: the query names no single leaf: %.200s\n", document);
            return failWith(EINVAL);
        }
        json_token *t = storeQuery(statusStore, document);
        if (t == nullptr)
            return -1; // errno set by the query
        *value = json_token_object_walk_get_boolean(t, path.c_str(), 0);
        json_token_ref_put(t);
        return 0;
    } catch (const std::bad_alloc &) {
        return failWith(ENOMEM);
    } catch (...) {
        return failWith(EIO);
    }
}
