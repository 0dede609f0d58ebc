// Factory data: one file per record under /mnt/mtd/platform/factory/.
//
// Every call that fails sets errno: EINVAL for a refused record name or an
// unusable board root, ENOMEM when memory runs out, otherwise the failed
// system call's own. An absent record reads as 0 with errno ENOENT.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "boardroot.h"
#include "boxfile.h"
#include "errors.h"
#include "fileio.h"
#include "platform.h"

namespace {

using platform::failWith;

const char *const FACTORY_DIR = "/mnt/mtd/platform/factory";
// The most a factory record may hold (its texts are a few bytes): a reader
// takes no more into memory (EFBIG), a writer writes no more.
const size_t RECORD_LIMIT = 64 * 1024;

// A record name is one path component: no '/', not "." or "..", not empty.
int recordPath(const char *name, char *out, size_t size)
{
    if (name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr ||
        strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        fprintf(stderr, "factory: refused record name \"%s\"\n", name ? name : "(null)");
        return failWith(EINVAL);
    }
    char box[PATH_MAX];
    if (snprintf(box, sizeof(box), "%s/%s", FACTORY_DIR, name) >= (int)sizeof(box))
        return failWith(ENAMETOOLONG);
    return board_path(box, out, size); // sets errno on failure
}

} // namespace

extern "C" int factory_read_data(const char *name, char **text)
{
    if (text == nullptr)
        return failWith(EINVAL);
    char path[PATH_MAX];
    if (recordPath(name, path, sizeof(path)) != 0)
        return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return 0;
        int error = errno;
        fprintf(stderr, "factory: cannot read %s: %s\n", name, strerror(error));
        return failWith(error);
    }
    std::string record;
    bool read = platform::readWholeFile(fd, record, RECORD_LIMIT);
    int error = errno;
    close(fd);
    char *buf = read ? (char *)malloc(record.size() + 1) : nullptr;
    if (buf == nullptr) {
        error = read ? ENOMEM : error;
        fprintf(stderr, "factory: cannot read %s: %s\n", name, strerror(error));
        return failWith(error);
    }
    memcpy(buf, record.c_str(), record.size() + 1);
    *text = buf;
    return 1;
}

extern "C" int factory_write_data(const char *name, const char *text)
{
    char path[PATH_MAX], tmp[PATH_MAX];
    if (text == nullptr)
        return failWith(EINVAL);
    if (recordPath(name, path, sizeof(path)) != 0 || board_make_dirs(FACTORY_DIR) != 0)
        return -1;
    if (strlen(text) > RECORD_LIMIT) {
        fprintf(stderr, "factory: %s: a record of more than %zu bytes is refused\n", name, RECORD_LIMIT);
        return failWith(EFBIG);
    }
    if (snprintf(tmp, sizeof(tmp), "%s.tmp.%d", path, (int)getpid()) >= (int)sizeof(tmp))
        return failWith(ENAMETOOLONG);
    if (replaceFile(path, tmp, nullptr, text, strlen(text), 0644) != 0) {
        int error = errno;
        fprintf(stderr, "factory: cannot write %s: %s\n", name, strerror(error));
        return failWith(error);
    }
    return 0;
}

extern "C" int factory_remove_data(const char *name)
{
    char path[PATH_MAX];
    if (recordPath(name, path, sizeof(path)) != 0)
        return -1;
    if (unlink(path) != 0 && errno != ENOENT) {
        int error = errno;
        fprintf(stderr, "factory: cannot remove %s: %s\n", name, strerror(error));
        return failWith(error);
    }
    return 0;
}
