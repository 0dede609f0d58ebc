// sim_gpio_fs: the sysfs GPIO interface of a board as a FUSE file system,
// following the kernel's rules (gpio_model.h), with a control socket through
// which the board (button driver, LED recorder, tests) sets outside levels
// and read faults and reads the lines' real state. See README.md.
//
//   sim_gpio_fs MOUNTPOINT [--control SOCKET] [--pull-up LINE]...
//   sim_gpio_fs --root ROOT
//
// --root ROOT mounts at ROOT/sys/class/gpio with the control socket at
// ROOT/sim/gpio.ctl and the board's pull-up on the button line 205.
// Runs until SIGTERM/SIGINT or until the file system is unmounted
// (fusermount3 -u MOUNTPOINT); unmounts and removes the socket on the way out.
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fuse.h>
#include <getopt.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gpio_model.h"

namespace {

sim::GpioModel model;
std::vector<int> pullUps;
pthread_mutex_t modelMutex = PTHREAD_MUTEX_INITIALIZER;
time_t mountTime;

struct Lock {
    Lock() { pthread_mutex_lock(&modelMutex); }
    ~Lock() { pthread_mutex_unlock(&modelMutex); }
};

void resetModel()
{
    sim::gpioModelInit(&model);
    for (int line : pullUps)
        sim::gpioModelSetOutside(&model, line, 1);
}

// What a path names.
enum Kind { K_NONE, K_ROOT, K_EXPORT, K_UNEXPORT, K_CHIP, K_CHIP_BASE, K_CHIP_NGPIO, K_CHIP_LABEL, K_LINE,
            K_DIRECTION, K_VALUE };

struct Node {
    Kind kind = K_NONE;
    int number = -1; // line, or chip base
};

// "NAME<decimal>" without leading zeros: the number, or -1.
int numberAfter(const std::string &name, const char *prefix)
{
    size_t n = strlen(prefix);
    if (name.compare(0, n, prefix) != 0 || name.size() == n || name.size() > n + 4)
        return -1;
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

// Caller holds the lock.
Node lookup(const char *path)
{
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
    std::string dir = p.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string leaf = slash == std::string::npos ? "" : p.substr(slash + 1);
    if (leaf.find('/') != std::string::npos)
        return node;
    int base = numberAfter(dir, "gpiochip");
    if (base >= 0 && base % sim::GPIO_MODEL_CHIP_LINES == 0 && base < sim::GPIO_MODEL_LINES) {
        node.number = base;
        node.kind = leaf.empty() ? K_CHIP
                    : leaf == "base"  ? K_CHIP_BASE
                    : leaf == "ngpio" ? K_CHIP_NGPIO
                    : leaf == "label" ? K_CHIP_LABEL
                                      : K_NONE;
        return node;
    }
    int line = numberAfter(dir, "gpio");
    if (line >= 0 && sim::gpioModelExported(&model, line)) {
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
    fill(buf, ".", nullptr, 0, (fuse_fill_dir_flags)0);
    fill(buf, "..", nullptr, 0, (fuse_fill_dir_flags)0);
    std::vector<std::string> names;
    if (n.kind == K_ROOT) {
        names = {"export", "unexport"};
        for (int line = 0; line < sim::GPIO_MODEL_LINES; ++line)
            if (sim::gpioModelExported(&model, line))
                names.push_back("gpio" + std::to_string(line));
        for (int base = 0; base < sim::GPIO_MODEL_LINES; base += sim::GPIO_MODEL_CHIP_LINES)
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
        len = sim::gpioModelReadDirection(&model, n.number, text, sizeof(text));
        break;
    case K_VALUE:
        len = sim::gpioModelReadValue(&model, n.number, text, sizeof(text));
        break;
    case K_CHIP_BASE:
        len = snprintf(text, sizeof(text), "%d\n", n.number);
        break;
    case K_CHIP_NGPIO:
        len = snprintf(text, sizeof(text), "%d\n", (int)sim::GPIO_MODEL_CHIP_LINES);
        break;
    case K_CHIP_LABEL:
        len = snprintf(text, sizeof(text), "GPIO%c\n", "ABCDEFGHI"[n.number / sim::GPIO_MODEL_CHIP_LINES]);
        break;
    case K_NONE:
        return -ENOENT;
    default:
        return -EIO;
    }
    if (len < 0)
        return len;
    if (off >= len)
        return 0;
    size_t count = (size_t)(len - off) < size ? (size_t)(len - off) : size;
    memcpy(buf, text + off, count);
    return (int)count;
}

int fsWrite(const char *path, const char *buf, size_t size, off_t, struct fuse_file_info *)
{
    Lock lock;
    Node n = lookup(path);
    if (size == 0)
        return 0;
    int rc;
    switch (n.kind) {
    case K_EXPORT:
        rc = sim::gpioModelExport(&model, buf, size);
        break;
    case K_UNEXPORT:
        rc = sim::gpioModelUnexport(&model, buf, size);
        break;
    case K_DIRECTION:
        rc = sim::gpioModelWriteDirection(&model, n.number, buf, size);
        break;
    case K_VALUE:
        rc = sim::gpioModelWriteValue(&model, n.number, buf, size);
        break;
    case K_NONE:
        return -ENOENT;
    default:
        return -EIO;
    }
    return rc < 0 ? rc : (int)size;
}

// Opening with O_TRUNC (fopen "w") truncates first: sysfs ignores it.
int fsTruncate(const char *path, off_t, struct fuse_file_info *)
{
    Lock lock;
    Node n = lookup(path);
    if (n.kind == K_NONE)
        return -ENOENT;
    return isDir(n.kind) ? -EISDIR : 0;
}

int fsCreate(const char *, mode_t, struct fuse_file_info *)
{
    return -EACCES; // no new files in sysfs
}

int fsMknod(const char *, mode_t, dev_t)
{
    return -EACCES;
}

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

int fsUtimens(const char *, const struct timespec *, struct fuse_file_info *)
{
    return 0;
}

void *fsInit(struct fuse_conn_info *, struct fuse_config *cfg)
{
    // Nothing cached: gpioN appears and goes at once, every read is fresh.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Control socket: one command per line, one reply line each.
//   level N 0|1        outside level of line N
//   fault N none|empty|ERRNO   read fault on gpioN/value (ERRNO a number)
//   get N              "ok EXPORTED in|out VALUE": the line's real state
//   reset              every line fresh (the pull-ups applied again)

std::string command(const std::string &line)
{
    char verb[16] = {0}, arg[32] = {0};
    int number = -1;
    int fields = sscanf(line.c_str(), "%15s %d %31s", verb, &number, arg);
    Lock lock;
    if (fields >= 1 && strcmp(verb, "reset") == 0) {
        resetModel();
        return "ok";
    }
    if (fields < 2 || number < 0 || number >= sim::GPIO_MODEL_LINES)
        return "error bad command";
    if (strcmp(verb, "get") == 0) {
        const sim::GpioLine &l = model.lines[number];
        return "ok " + std::to_string(l.exported) + (l.output ? " out " : " in ") + std::to_string(l.value);
    }
    if (fields == 3 && strcmp(verb, "level") == 0 && (strcmp(arg, "0") == 0 || strcmp(arg, "1") == 0)) {
        sim::gpioModelSetOutside(&model, number, arg[0] - '0');
        return "ok";
    }
    if (fields == 3 && strcmp(verb, "fault") == 0) {
        int fault = strcmp(arg, "none") == 0 ? sim::GPIO_FAULT_NONE
                    : strcmp(arg, "empty") == 0 ? sim::GPIO_FAULT_EMPTY
                                                : atoi(arg);
        if (fault == 0 && strcmp(arg, "none") != 0)
            return "error bad fault";
        sim::gpioModelSetReadFault(&model, number, fault);
        return "ok";
    }
    return "error bad command";
}

int controlFd = -1;

void *controlLoop(void *)
{
    std::vector<pollfd> fds = {{controlFd, POLLIN, 0}};
    std::vector<std::string> pending = {""};
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return nullptr;
        }
        for (size_t i = fds.size(); i-- > 1;) {
            if (fds[i].revents == 0)
                continue;
            char buf[256];
            ssize_t got = read(fds[i].fd, buf, sizeof(buf));
            if (got <= 0) {
                close(fds[i].fd);
                fds.erase(fds.begin() + i);
                pending.erase(pending.begin() + i);
                continue;
            }
            pending[i].append(buf, got);
            size_t nl;
            while ((nl = pending[i].find('\n')) != std::string::npos) {
                std::string reply = command(pending[i].substr(0, nl)) + "\n";
                pending[i].erase(0, nl + 1);
                if (write(fds[i].fd, reply.data(), reply.size()) < 0) {
                }
            }
        }
        if (fds[0].revents & POLLIN) {
            int c = accept4(controlFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                fds.push_back({c, POLLIN, 0});
                pending.push_back("");
            }
        }
    }
}

int listenOn(const std::string &path)
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        fprintf(stderr, "sim_gpio_fs: control socket path too long: %s\n", path.c_str());
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(path.c_str());
    if (fd < 0 || bind(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0 || listen(fd, 16) != 0) {
        perror(path.c_str());
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

void mkdirs(const std::string &path)
{
    for (size_t at = 1; at != std::string::npos;) {
        at = path.find('/', at + 1);
        mkdir(path.substr(0, at).c_str(), 0755);
    }
}

void usage(const char *argv0)
{
    fprintf(stderr,
            "usage: %s MOUNTPOINT [--control SOCKET] [--pull-up LINE]...\n"
            "       %s --root ROOT\n",
            argv0, argv0);
}

} // namespace

int main(int argc, char **argv)
{
    static const struct option options[] = {{"control", required_argument, nullptr, 'c'},
                                            {"pull-up", required_argument, nullptr, 'p'},
                                            {"root", required_argument, nullptr, 'r'},
                                            {"help", no_argument, nullptr, 'h'},
                                            {nullptr, 0, nullptr, 0}};
    std::string mountpoint, control, root;
    int opt;
    while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (opt) {
        case 'c':
            control = optarg;
            break;
        case 'p': {
            char *end = nullptr;
            long line = strtol(optarg, &end, 10);
            if (*optarg == '\0' || *end != '\0' || line < 0 || line >= sim::GPIO_MODEL_LINES) {
                fprintf(stderr, "%s: --pull-up wants a line 0 to %d\n", argv[0], sim::GPIO_MODEL_LINES - 1);
                return 2;
            }
            pullUps.push_back((int)line);
            break;
        }
        case 'r':
            root = optarg;
            break;
        default:
            usage(argv[0]);
            return 2;
        }
    }
    if (!root.empty()) {
        if (optind != argc || root[0] != '/') {
            usage(argv[0]);
            return 2;
        }
        mountpoint = root + "/sys/class/gpio";
        control = root + "/sim/gpio.ctl";
        pullUps.push_back(205); // the reset-default button reads 1 while released
        mkdirs(mountpoint);
        mkdirs(root + "/sim");
    } else if (optind + 1 == argc) {
        mountpoint = argv[optind];
    } else {
        usage(argv[0]);
        return 2;
    }
    mountTime = time(nullptr);
    resetModel();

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
    fuse_opt_add_arg(&args, "sim_gpio_fs");
    fuse_opt_add_arg(&args, "-o");
    fuse_opt_add_arg(&args, "fsname=sim_gpio_fs,subtype=sim_gpio");
    struct fuse *fs = fuse_new(&args, &ops, sizeof(ops), nullptr);
    fuse_opt_free_args(&args);
    if (fs == nullptr) {
        fprintf(stderr, "%s: cannot set up the file system\n", argv[0]);
        return 1;
    }
    if (fuse_mount(fs, mountpoint.c_str()) != 0) {
        fprintf(stderr, "%s: cannot mount at %s (needs /dev/fuse and root or fusermount3)\n", argv[0],
                mountpoint.c_str());
        fuse_destroy(fs);
        return 1;
    }
    struct fuse_session *session = fuse_get_session(fs);
    fuse_set_signal_handlers(session);
    if (!control.empty()) {
        controlFd = listenOn(control);
        pthread_t thread;
        if (controlFd < 0 || pthread_create(&thread, nullptr, controlLoop, nullptr) != 0) {
            fuse_remove_signal_handlers(session);
            fuse_unmount(fs);
            fuse_destroy(fs);
            return 1;
        }
        pthread_detach(thread);
    }
    int rc = fuse_loop(fs);
    if (!control.empty())
        unlink(control.c_str());
    fuse_remove_signal_handlers(session);
    fuse_unmount(fs);
    fuse_destroy(fs);
    return rc < 0 ? 1 : 0;
}
