// The configuration store and the status store: one JSON tree each, in one
// file each (storefile.h).
//
// Writers serialise on the store's lock (storelock.h) around
// read-merge-write (treemerge.h); readers take no lock: they read whichever
// tree was last renamed into place.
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
// such file whose writer is gone (storerecovery.h).
//
// Every call that fails sets errno: EINVAL for a document or query that is
// not a JSON object (or names no leaf) and for an unusable board root, EIO
// for a tree file that is not JSON, EWOULDBLOCK for a lock another writer
// holds too long, ENOMEM when memory runs out, otherwise the failed system
// call's own.
#include <errno.h>
#include <limits.h>
#include <stdio.h>

#include <new>
#include <string>

#include "boardroot.h"
#include "errors.h"
#include "storefile.h"
#include "storelock.h"
#include "storerecovery.h"
#include "token.h"
#include "treemerge.h"

using nlohmann::json;
using platform::failWith;
using platform::StoreInfo;

namespace {

const StoreInfo configStore = {"configuration store", "/mnt/mtd/platform", "/mnt/mtd/platform/config.json",
                               "/mnt/mtd/platform/config.lock", 5000, true, false, "config-rename"};
const StoreInfo statusStore = {"status store", "/tmp/platform", "/tmp/platform/status.json",
                               "/tmp/platform/status.lock", 1000, false, true, "status-rename"};

json_token *noToken(int error)
{
    errno = error;
    return nullptr;
}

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
        // An update that changes nothing writes nothing: no lock, no
        // temporary file, no sync (a start-up that finds its settings
        // already stored leaves the flash alone). The tree read is the one
        // last renamed into place, so the update takes effect at that read,
        // as if made then.
        if (platform::treeHolds(file, doc))
            return 0;
        platform::StoreLock lock(s, lockPath);
        if (!lock.held())
            return -1; // errno and the message from the lock
        platform::removeDeadTemporaries(s);
        json tree;
        std::string why;
        int error = 0;
        if (platform::readTree(file, tree, why, error) == platform::READ_BROKEN) {
            if (!s.recoverBroken) {
                fprintf(stderr, "%s: %s is unreadable (%s); update refused\n", s.name, file,
                        why.c_str());
                return failWith(error);
            }
            if (platform::setBrokenTreeAside(s, file, why, error) != 0)
                return -1;
            tree = json::object();
        }
        platform::merge(tree, doc);
        return platform::writeTree(s, file, tree);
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
        if (platform::readTree(file, tree, why, error) == platform::READ_BROKEN) {
            fprintf(stderr, "%s: %s is unreadable (%s)\n", s.name, file, why.c_str());
            return noToken(error);
        }
        json_token *t = platform::makeToken(q.empty() ? std::move(tree) // "{}": the whole tree
                                                      : platform::project(q, &tree));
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
