// sim_flash_fs --root ROOT: the board's flash, ROOT/mnt/mtd, as a FUSE file
// system of its own that keeps at a power cut only what was synced
// (flash_record.h). The folder is opened before the mount, and every call
// passes through to the files beneath it (the *at() calls on that folder).
// Syncs are recorded, not passed on: this machine's disk does not stand for
// the flash.
//
// SIGUSR1 is the power cut: every file written since its last sync is put
// back, a line goes to ROOT/sim/log/flash.log and the counts to
// ROOT/sim/log/flash-counts.json ("cuts" counts up). SIGUSR2 writes the
// counts only ("asked" counts up). Runs until SIGTERM or until unmounted.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "board.h"
#include "flash_record.h"

namespace {

int backing = -1; // the flash's folder, opened before the mount
std::string countsPath, logPath;
sim::FlashRecord record;
pthread_mutex_t recordLock = PTHREAD_MUTEX_INITIALIZER;

struct Lock {
    Lock() { pthread_mutex_lock(&recordLock); }
    ~Lock() { pthread_mutex_unlock(&recordLock); }
};

// The path below the folder ("." for the folder itself).
const char *rel(const char *path)
{
    return path[1] == '\0' ? "." : path + 1;
}

// The name a file is counted under (an open file already unlinked has none).
std::string nameOf(const char *path)
{
    return path == nullptr ? "(unlinked)" : rel(path);
}

int result(int rc)
{
    return rc < 0 ? -errno : rc;
}

int fsGetattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
    if (fi != nullptr)
        return result(fstat((int)fi->fh, st));
    return result(fstatat(backing, rel(path), st, AT_SYMLINK_NOFOLLOW));
}

int fsAccess(const char *path, int mask)
{
    return result(faccessat(backing, rel(path), mask, 0));
}

int fsReadlink(const char *path, char *buf, size_t size)
{
    ssize_t n = readlinkat(backing, rel(path), buf, size - 1);
    if (n < 0)
        return -errno;
    buf[n] = '\0';
    return 0;
}

int fsReaddir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
              enum fuse_readdir_flags)
{
    int fd = openat(backing, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        int e = errno;
        close(fd);
        return -e;
    }
    while (struct dirent *e = readdir(d)) {
        struct stat st = {};
        st.st_ino = e->d_ino;
        st.st_mode = (mode_t)DTTOIF(e->d_type);
        fill(buf, e->d_name, &st, 0, (fuse_fill_dir_flags)0);
    }
    closedir(d);
    return 0;
}

int fsMknod(const char *path, mode_t mode, dev_t dev)
{
    return result(mknodat(backing, rel(path), mode, dev));
}

int fsMkdir(const char *path, mode_t mode)
{
    return result(mkdirat(backing, rel(path), mode));
}

int fsUnlink(const char *path)
{
    return result(unlinkat(backing, rel(path), 0));
}

int fsRmdir(const char *path)
{
    return result(unlinkat(backing, rel(path), AT_REMOVEDIR));
}

int fsSymlink(const char *target, const char *path)
{
    return result(symlinkat(target, backing, rel(path)));
}

int fsRename(const char *from, const char *to, unsigned int flags)
{
    int rc = result(renameat2(backing, rel(from), backing, rel(to), flags));
    if (rc == 0) {
        Lock lock;
        sim::flashRenamed(record, rel(from), rel(to));
    }
    return rc;
}

int fsLink(const char *from, const char *to)
{
    return result(linkat(backing, rel(from), backing, rel(to), 0));
}

int fsChmod(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    if (fi != nullptr)
        return result(fchmod((int)fi->fh, mode));
    return result(fchmodat(backing, rel(path), mode, 0));
}

int fsChown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi)
{
    if (fi != nullptr)
        return result(fchown((int)fi->fh, uid, gid));
    return result(fchownat(backing, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

// A change of the file's data through fd: its synced content taken first.
int changeData(int fd, const char *path, bool created, int (*change)(int, const void *), const void *arg)
{
    Lock lock;
    int rc = sim::flashBeforeChange(record, fd, nameOf(path), created);
    return rc != 0 ? rc : change(fd, arg);
}

int truncateTo(int fd, const void *arg)
{
    return result(ftruncate(fd, *(const off_t *)arg));
}

int fsTruncate(const char *path, off_t size, struct fuse_file_info *fi)
{
    if (fi != nullptr)
        return changeData((int)fi->fh, path, false, truncateTo, &size);
    int fd = openat(backing, rel(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    int rc = changeData(fd, path, false, truncateTo, &size);
    close(fd);
    return rc;
}

int fsUtimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi)
{
    if (fi != nullptr)
        return result(futimens((int)fi->fh, tv));
    return result(utimensat(backing, rel(path), tv, AT_SYMLINK_NOFOLLOW));
}

bool writable(int flags)
{
    return (flags & O_ACCMODE) != O_RDONLY;
}

int noChange(int, const void *)
{
    return 0;
}

// Opens (or creates) the file beneath; an O_TRUNC open truncates only once
// the synced content is taken.
int openBeneath(const char *path, struct fuse_file_info *fi, bool create, mode_t mode)
{
    bool created = false;
    if (create) {
        struct stat st;
        created = fstatat(backing, rel(path), &st, AT_SYMLINK_NOFOLLOW) != 0;
    }
    int flags = fi->flags & ~O_TRUNC;
    int fd = openat(backing, rel(path), flags | O_CLOEXEC | (create ? O_CREAT : 0), mode);
    if (fd < 0)
        return -errno;
    int rc = 0;
    if (created && writable(fi->flags)) {
        rc = changeData(fd, path, true, noChange, nullptr);
    } else if ((fi->flags & O_TRUNC) != 0 && writable(fi->flags)) {
        off_t zero = 0;
        rc = changeData(fd, path, false, truncateTo, &zero);
    }
    if (rc != 0) {
        close(fd);
        return rc;
    }
    fi->fh = (uint64_t)fd;
    return 0;
}

int fsOpen(const char *path, struct fuse_file_info *fi)
{
    return openBeneath(path, fi, false, 0);
}

int fsCreate(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    return openBeneath(path, fi, true, mode);
}

int fsRead(const char *, char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
    ssize_t n = pread((int)fi->fh, buf, size, off);
    return n < 0 ? -errno : (int)n;
}

struct WriteArgs {
    const char *buf;
    size_t size;
    off_t off;
    ssize_t done;
};

int writeAt(int fd, const void *arg)
{
    WriteArgs *w = (WriteArgs *)const_cast<void *>(arg);
    w->done = pwrite(fd, w->buf, w->size, w->off);
    return w->done < 0 ? -errno : 0;
}

int fsWrite(const char *path, const char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
    int fd = (int)fi->fh;
    WriteArgs w = {buf, size, off, 0};
    int rc = changeData(fd, path, false, writeAt, &w);
    if (rc != 0)
        return rc;
    Lock lock;
    sim::flashWrote(record, fd, nameOf(path));
    return (int)w.done;
}

int fsStatfs(const char *, struct statvfs *st)
{
    return result(fstatvfs(backing, st));
}

int fsRelease(const char *, struct fuse_file_info *fi)
{
    close((int)fi->fh);
    return 0;
}

int fsFsync(const char *path, int datasync, struct fuse_file_info *fi)
{
    Lock lock;
    sim::flashSynced(record, (int)fi->fh, nameOf(path), datasync != 0);
    return 0;
}

int fsFsyncdir(const char *path, int, struct fuse_file_info *)
{
    Lock lock;
    sim::flashDirSynced(record, nameOf(path));
    return 0;
}

struct AllocateArgs {
    int mode;
    off_t off, len;
};

int allocate(int fd, const void *arg)
{
    const AllocateArgs *a = (const AllocateArgs *)arg;
    return result(fallocate(fd, a->mode, a->off, a->len));
}

int fsFallocate(const char *path, int mode, off_t off, off_t len, struct fuse_file_info *fi)
{
    AllocateArgs a = {mode, off, len};
    return changeData((int)fi->fh, path, false, allocate, &a);
}

void *fsInit(struct fuse_conn_info *conn, struct fuse_config *cfg)
{
    // Every write reaches the record as it is made.
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    // A file put back under the kernel's feet: nothing kept from before.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->kernel_cache = 0;
    cfg->use_ino = 1;
    // An unlinked file open still is gone at once (no hidden names left on
    // the flash); its calls come with its descriptor and no name.
    cfg->hard_remove = 1;
    return nullptr;
}

// Writes the counts (and after a cut its line) under the record's lock.
void report(const std::string *cutLine)
{
    std::string text = sim::flashCounts(record).dump() + "\n";
    if (cutLine != nullptr) {
        if (FILE *f = fopen(logPath.c_str(), "a")) {
            struct timeval tv;
            gettimeofday(&tv, nullptr);
            fprintf(f, "%ld.%06ld %s\n", (long)tv.tv_sec, (long)tv.tv_usec, cutLine->c_str());
            fclose(f);
        }
    }
    sim::writeFile(countsPath, text);
}

void *signals(void *arg)
{
    const sigset_t *set = (const sigset_t *)arg;
    for (;;) {
        int sig = 0;
        if (sigwait(set, &sig) != 0)
            continue;
        Lock lock;
        if (sig == SIGUSR1) {
            std::string line = sim::flashCutLine(record, sim::flashCut(record));
            report(&line);
        } else {
            ++record.asked;
            report(nullptr);
        }
    }
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || strcmp(argv[1], "--root") != 0) {
        fprintf(stderr, "usage: sim_flash_fs --root ROOT\n");
        return 2;
    }
    std::string root = argv[2], mountpoint = root + "/mnt/mtd";
    countsPath = root + "/sim/log/flash-counts.json";
    logPath = root + "/sim/log/flash.log";
    backing = open(mountpoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (backing < 0) {
        perror(mountpoint.c_str());
        return 1;
    }
    // The cut and the counts are taken by a thread of their own; the file
    // system's loop never sees the two signals.
    static sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    struct fuse_operations ops = {};
    ops.getattr = fsGetattr;
    ops.access = fsAccess;
    ops.readlink = fsReadlink;
    ops.readdir = fsReaddir;
    ops.mknod = fsMknod;
    ops.mkdir = fsMkdir;
    ops.unlink = fsUnlink;
    ops.rmdir = fsRmdir;
    ops.symlink = fsSymlink;
    ops.rename = fsRename;
    ops.link = fsLink;
    ops.chmod = fsChmod;
    ops.chown = fsChown;
    ops.truncate = fsTruncate;
    ops.utimens = fsUtimens;
    ops.open = fsOpen;
    ops.create = fsCreate;
    ops.read = fsRead;
    ops.write = fsWrite;
    ops.statfs = fsStatfs;
    ops.release = fsRelease;
    ops.fsync = fsFsync;
    ops.fsyncdir = fsFsyncdir;
    ops.fallocate = fsFallocate;
    ops.init = fsInit;

    struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_opt_add_arg(&args, "sim_flash_fs");
    fuse_opt_add_arg(&args, "-o");
    fuse_opt_add_arg(&args, "fsname=sim_flash_fs,subtype=sim_flash");
    struct fuse *fs = fuse_new(&args, &ops, sizeof(ops), nullptr);
    fuse_opt_free_args(&args);
    if (fs == nullptr) {
        fprintf(stderr, "sim_flash_fs: cannot set up the file system\n");
        return 1;
    }
    if (fuse_mount(fs, mountpoint.c_str()) != 0) {
        fprintf(stderr, "sim_flash_fs: cannot mount at %s (needs /dev/fuse and root)\n", mountpoint.c_str());
        fuse_destroy(fs);
        return 1;
    }
    struct fuse_session *session = fuse_get_session(fs);
    fuse_set_signal_handlers(session);
    pthread_t thread;
    pthread_create(&thread, nullptr, signals, &set);
    pthread_detach(thread);
    {
        Lock lock;
        report(nullptr); // mounted: the board waits for the first counts
    }
    int rc = fuse_loop(fs) < 0 ? 1 : 0;
    fuse_remove_signal_handlers(session);
    fuse_unmount(fs);
    fuse_destroy(fs);
    return rc;
}
