// Presents the GPIO model as a sysfs-like tree through libfuse. Each handler that looks at a path
// takes the model's lock, has lookup turn the path into a Node and acts on its kind, so the tree
// is worked out anew from the model at every request and no node outlives one. The handlers find
// the model through the FUSE context, which gpioFuseServe fills when it creates the file system.
// gpioFuseServe mounts, runs the caller's callback, loops until stopped and then tears down in
// reverse order.
#define FUSE_USE_VERSION 31
#include "gpio_fuse.h"

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace sim {

namespace {

// Set once before mounting and shown as all three times of every node.
time_t mountTime;

// What a path names.
enum Kind { K_NONE, K_ROOT, K_EXPORT, K_UNEXPORT, K_CHIP, K_CHIP_BASE, K_CHIP_NGPIO, K_CHIP_LABEL, K_LINE,
            K_DIRECTION, K_VALUE };

// A default Node means "no such path", so lookup can return it untouched wherever a path does not
// match.
struct Node {
    Kind kind = K_NONE;
    int number = -1; // line, or chip base
};

// "NAME<decimal>" without leading zeros: the number, or -1.
int numberAfter(const std::string &name, const char *prefix)
{
    size_t n = strlen(prefix);
    // At most four digits are let through, so v stays below 10000 and cannot overflow.
    if (name.compare(0, n, prefix) != 0 || name.size() == n || name.size() > n + 4)
        return -1;
    // "gpio0" is a name but "gpio07" is not, which leaves each line exactly one path.
    if (name[n] == '0' && name.size() > n + 1)
        return -1;
    int v = 0;
    for (size_t i = n; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return -1;
        v = v * 10 + (name[i] - '0');
    }
    return v;
}

GpioFuseModel *served()
{
    // The context exists only while libfuse runs a handler, so this and Lock must not be used
    // outside one.
    return (GpioFuseModel *)fuse_get_context()->private_data;
}

// Held from before lookup to the end of the handler. Otherwise a reset from another thread could
// drop a line between finding its node and using it.
struct Lock {
    Lock() { pthread_mutex_lock(served()->lock); }
    ~Lock() { pthread_mutex_unlock(served()->lock); }
};

// Caller holds the lock.
Node lookup(const char *path)
{
    const GpioModel *model = served()->model;
    Node node;
    std::string p = path;
    if (p == "/") {
        node.kind = K_ROOT;
        return node;
    }
    if (p == "/export" || p == "/unexport") {
        node.kind = p == "/export" ? K_EXPORT : K_UNEXPORT;
        return node;
    }
    size_t slash = p.find('/', 1);
    // "/gpio205/value" has its second slash at 8, giving dir "gpio205" and leaf "value";
    // "/gpio205" alone gives an empty leaf, which stands for the directory itself.
    std::string dir = p.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string leaf = slash == std::string::npos ? "" : p.substr(slash + 1);
    // The tree is two levels deep, so a further slash names nothing.
    if (leaf.find('/') != std::string::npos)
        return node;
    int base = numberAfter(dir, "gpiochip");
    // Only the first line of a chip names its directory; any other number after "gpiochip" falls
    // through and ends as K_NONE, because numberAfter with "gpio" stops at the "c".
    if (base >= 0 && base % GPIO_MODEL_CHIP_LINES == 0 && base < GPIO_MODEL_LINES) {
        node.number = base;
        node.kind = leaf.empty() ? K_CHIP
                    : leaf == "base"  ? K_CHIP_BASE
                    : leaf == "ngpio" ? K_CHIP_NGPIO
                    : leaf == "label" ? K_CHIP_LABEL
                                      : K_NONE;
        return node;
    }
    int line = numberAfter(dir, "gpio");
    // A line's directory exists only while it is exported, so export and unexport make it come and
    // go without further bookkeeping here.
    if (line >= 0 && gpioModelExported(model, line)) {
        node.number = line;
        node.kind = leaf.empty() ? K_LINE : leaf == "direction" ? K_DIRECTION : leaf == "value" ? K_VALUE : K_NONE;
    }
    return node;
}

bool isDir(Kind k)
{
    return k == K_ROOT || k == K_CHIP || k == K_LINE;
}

// Mode bits as sysfs shows them.
mode_t modeOf(Kind k)
{
    switch (k) {
    case K_ROOT:
    case K_CHIP:
    case K_LINE:
        return S_IFDIR | 0755;
    case K_EXPORT:
    case K_UNEXPORT:
        return S_IFREG | 0200;
    case K_CHIP_BASE:
    case K_CHIP_NGPIO:
    case K_CHIP_LABEL:
        return S_IFREG | 0444;
    case K_DIRECTION:
    case K_VALUE:
        return S_IFREG | 0644;
    case K_NONE:
        break;
    }
    return 0;
}

int fsGetattr(const char *path, struct stat *st, struct fuse_file_info *)
{
    Lock lock;
    Node n = lookup(path);
    if (n.kind == K_NONE)
        return -ENOENT;
    memset(st, 0, sizeof(*st));
    st->st_mode = modeOf(n.kind);
    st->st_nlink = isDir(n.kind) ? 2 : 1;
    st->st_size = isDir(n.kind) ? 0 : 4096; // sysfs attributes show a page
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_atime = st->st_mtime = st->st_ctime = mountTime;
    return 0;
}

int fsReaddir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
              enum fuse_readdir_flags)
{
    Lock lock;
    Node n = lookup(path);
    if (!isDir(n.kind))
        return n.kind == K_NONE ? -ENOENT : -ENOTDIR;
    // Offset 0 tells libfuse that the whole listing comes in one call, which is why the offset
    // parameter is ignored.
    fill(buf, ".", nullptr, 0, (fuse_fill_dir_flags)0);
    fill(buf, "..", nullptr, 0, (fuse_fill_dir_flags)0);
    std::vector<std::string> names;
    if (n.kind == K_ROOT) {
        names = {"export", "unexport"};
        for (int line = 0; line < GPIO_MODEL_LINES; ++line)
            if (gpioModelExported(served()->model, line))
                names.push_back("gpio" + std::to_string(line));
        for (int base = 0; base < GPIO_MODEL_LINES; base += GPIO_MODEL_CHIP_LINES)
            names.push_back("gpiochip" + std::to_string(base));
    } else if (n.kind == K_CHIP) {
        names = {"base", "label", "ngpio"};
    } else {
        names = {"direction", "value"};
    }
    for (const std::string &name : names)
        fill(buf, name.c_str(), nullptr, 0, (fuse_fill_dir_flags)0);
    return 0;
}

int fsOpen(const char *path, struct fuse_file_info *fi)
{
    Lock lock;
    Node n = lookup(path);
    if (n.kind == K_NONE)
        return -ENOENT;
    if (isDir(n.kind))
        return -EISDIR;
    int acc = fi->flags & O_ACCMODE;
    bool reads = acc == O_RDONLY || acc == O_RDWR;
    bool writes = acc == O_WRONLY || acc == O_RDWR;
    mode_t mode = modeOf(n.kind);
    // As sysfs: a file without a show routine cannot be opened for reading,
    // one without a store routine not for writing, whoever asks.
    if ((reads && !(mode & 0444)) || (writes && !(mode & 0222)))
        return -EACCES;
    fi->direct_io = 1; // every read asks the model; sizes are not contents
    return 0;
}

int fsRead(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *)
{
    Lock lock;
    Node n = lookup(path);
    char text[64];
    int len;
    switch (n.kind) {
    case K_DIRECTION:
        // The text is made again for every read, so a program that keeps the file open and seeks
        // back to 0 sees the current level.
        len = gpioModelReadDirection(served()->model, n.number, text, sizeof(text));
        break;
    case K_VALUE:
        len = gpioModelReadValue(served()->model, n.number, text, sizeof(text));
        break;
    case K_CHIP_BASE:
        len = snprintf(text, sizeof(text), "%d\n", n.number);
        break;
    case K_CHIP_NGPIO:
        len = snprintf(text, sizeof(text), "%d\n", (int)GPIO_MODEL_CHIP_LINES);
        break;
    case K_CHIP_LABEL:
        // One letter per chip in order of base: base 0 gives "GPIOA".
        len = snprintf(text, sizeof(text), "GPIO%c\n", "ABCDEFGHI"[n.number / GPIO_MODEL_CHIP_LINES]);
        break;
    case K_NONE:
        return -ENOENT;
    default:
        return -EIO;
    }
    // A negative length is an errno from the model, such as an injected read fault, and goes to
    // the reader as it is.
    if (len < 0)
        return len;
    // For "1\n" the first read returns 2 bytes and the next, at offset 2, returns 0, the end of
    // the file. An empty-read fault has length 0 and ends here at once.
    if (off >= len)
        return 0;
    size_t count = (size_t)(len - off) < size ? (size_t)(len - off) : size;
    memcpy(buf, text + off, count);
    return (int)count;
}

// The offset is ignored: each write is one complete command, so a value split over two writes is
// taken as two values.
int fsWrite(const char *path, const char *buf, size_t size, off_t, struct fuse_file_info *)
{
    Lock lock;
    Node n = lookup(path);
    if (size == 0)
        return 0;
    int rc;
    switch (n.kind) {
    case K_EXPORT:
        rc = gpioModelExport(served()->model, buf, size);
        break;
    case K_UNEXPORT:
        rc = gpioModelUnexport(served()->model, buf, size);
        break;
    case K_DIRECTION:
        rc = gpioModelWriteDirection(served()->model, n.number, buf, size);
        break;
    case K_VALUE:
        rc = gpioModelWriteValue(served()->model, n.number, buf, size);
        break;
    case K_NONE:
        return -ENOENT;
    default:
        return -EIO;
    }
    // The full size is reported, the newline included, or the writer would send the rest again as
    // a second command.
    return rc < 0 ? rc : (int)size;
}

// Opening with O_TRUNC (fopen "w") truncates first: sysfs ignores it.
int fsTruncate(const char *path, off_t, struct fuse_file_info *)
{
    Lock lock;
    Node n = lookup(path);
    if (n.kind == K_NONE)
        return -ENOENT;
    // Success without any change, so that a shell's "> value" gets past the truncation to its
    // write.
    return isDir(n.kind) ? -EISDIR : 0;
}

// An open with O_CREAT of a name that does not exist arrives here.
int fsCreate(const char *, mode_t, struct fuse_file_info *)
{
    return -EACCES; // no new files in sysfs
}

int fsMknod(const char *, mode_t, dev_t)
{
    return -EACCES;
}

// Shared by unlink and rmdir, which have the same signature.
int fsNotPermitted(const char *)
{
    return -EPERM;
}

int fsRename(const char *, const char *, unsigned int)
{
    return -EPERM;
}

int fsMkdir(const char *, mode_t)
{
    return -EPERM;
}

// Accepts and drops the new times, so touch succeeds but the nodes keep mountTime.
int fsUtimens(const char *, const struct timespec *, struct fuse_file_info *)
{
    return 0;
}

void *fsInit(struct fuse_conn_info *, struct fuse_config *cfg)
{
    // Nothing cached: gpioN appears and goes at once, every read is fresh.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    // Without this a failed look at gpioN could be remembered and hide the directory just after
    // its export.
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    // What init returns becomes private_data for the later handlers, so the same pointer must be
    // handed back or served() breaks.
    return fuse_get_context()->private_data;
}

} // namespace

int gpioFuseServe(const std::string &mountpoint, GpioFuseModel *model, int (*mounted)(void *), void *arg)
{
    mountTime = time(nullptr);
    // Operations left null here are answered by libfuse as not implemented.
    struct fuse_operations ops = {};
    ops.getattr = fsGetattr;
    ops.readdir = fsReaddir;
    ops.open = fsOpen;
    ops.read = fsRead;
    ops.write = fsWrite;
    ops.truncate = fsTruncate;
    ops.create = fsCreate;
    ops.mknod = fsMknod;
    ops.unlink = fsNotPermitted;
    ops.rmdir = fsNotPermitted;
    ops.mkdir = fsMkdir;
    ops.rename = fsRename;
    ops.utimens = fsUtimens;
    ops.init = fsInit;

    struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    // The first argument is taken as the program name, so it must come before the options.
    fuse_opt_add_arg(&args, "sim_gpio_fs");
    fuse_opt_add_arg(&args, "-o");
    fuse_opt_add_arg(&args, "fsname=sim_gpio_fs,subtype=sim_gpio");
    struct fuse *fs = fuse_new(&args, &ops, sizeof(ops), model);
    fuse_opt_free_args(&args);
    if (fs == nullptr) {
        fprintf(stderr, "sim_gpio_fs: cannot set up the file system\n");
        return 1;
    }
    if (fuse_mount(fs, mountpoint.c_str()) != 0) {
        fprintf(stderr, "sim_gpio_fs: cannot mount at %s (needs /dev/fuse and root or fusermount3)\n",
                mountpoint.c_str());
        fuse_destroy(fs);
        return 1;
    }
    struct fuse_session *session = fuse_get_session(fs);
    fuse_set_signal_handlers(session);
    // The callback runs before the loop answers any request, so it must not touch files under the
    // mount point: it would wait for itself. A loop stopped by a signal may return the positive
    // signal number, so only a negative result counts as failure.
    int rc = mounted(arg) != 0 ? 1 : fuse_loop(fs) < 0 ? 1 : 0;
    fuse_remove_signal_handlers(session);
    fuse_unmount(fs);
    fuse_destroy(fs);
    return rc;
}

} // namespace sim
