// The firmware package walk.
#include "packageWalk.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boardroot.h"
#include "memoryRoom.h"
#include "packageRules.h"
#include "platform.h"

namespace {

const char kWalk[] = "doWriteFileToCurlPath";

// Reads up to size bytes at offset `at`, resuming after short reads and
// interruptions. The count read (short at the end of the file or on an
// error).
size_t preadFull(int fd, void *buf, size_t size, long long at)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, (char *)buf + done, size - done, (off_t)(at + (long long)done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    return done;
}

// The first pass over a child's data, when the child is read: its
// checksum. The count read.
long long sumChildData(struct fwHeader *rec)
{
    long long size = rec->h.fileSize, done = 0;
    unsigned short sum = 0;
    while (done < size) {
        size_t want = size - done < (long long)rec->dataSize ? (size_t)(size - done) : rec->dataSize;
        size_t got = preadFull(rec->dataFd, rec->data, want, rec->dataAt + done);
        sum = (unsigned short)(sum + fwDataCheckSum(rec->data, got));
        done += (long long)got;
        if (got != want)
            break;
    }
    rec->dataCheckSum = sum;
    return done;
}

// Where a saved child's data goes: the module image, or a file of the
// child's own when there is no image.
struct saveTarget {
    FILE *image;
    int fd;
};

enum copyOutcome { COPY_DONE = 0, COPY_WRITE_SHORT = 1, COPY_DATA_CHANGED = 2 };

// The second pass, when the child is saved: the data read again and
// written out. The data written must be the data summed in the first pass
// (a shorter read or another sum: the package changed in between).
int copyChildData(struct fwHeader *rec, struct saveTarget *to, long long *written)
{
    long long size = rec->h.fileSize, done = 0;
    unsigned short sum = 0;
    *written = 0;
    while (done < size) {
        size_t want = size - done < (long long)rec->dataSize ? (size_t)(size - done) : rec->dataSize;
        size_t got = preadFull(rec->dataFd, rec->data, want, rec->dataAt + done);
        if (got != want)
            return COPY_DATA_CHANGED;
        sum = (unsigned short)(sum + fwDataCheckSum(rec->data, got));
        // The image stream is unbuffered: each piece goes to the file in
        // one write.
        size_t n = to->image != nullptr ? fwrite(rec->data, 1, got, to->image) : (size_t)writeFull(to->fd, rec->data, got);
        *written += (long long)n;
        if (n != got)
            return COPY_WRITE_SHORT;
        done += (long long)got;
    }
    return sum == rec->dataCheckSum ? COPY_DONE : COPY_DATA_CHANGED;
}

// One walk: the package being read, the image being written, the child
// in hand and what the walk has found so far (its counters, the package's
// identity when opened).
struct walk {
    const struct fwWalkOptions *options;
    const char *path;
    int pkg;
    FILE *image; // fd1830: null when the image could not be created
    struct stat imageSt;
    char imagePath[64];
    char imageMapped[1024];
    struct fwHeader rec;
    struct fwWalkResult found;
};

// The check before the walk: the image the package would produce (plus the
// headroom) against the memory left and against the free space of the
// file system that holds the image (imageFile, mapped). On the box /tmp is
// RAM with a size of its own: a package whose image cannot fit either is
// refused rather than walked into the out-of-memory killer or a full /tmp
// (where the status store and the event bus fail next). 0 when it fits.
int roomForImage(int pkg, long long total, const char *memoryRoot, const char *imageFile)
{
    long long image = fwPlannedImageBytes(pkg, total);
    long long needed = image + FW_MEMORY_HEADROOM;
    struct fwMemoryFigures room;
    fwReadMemoryFigures(memoryRoot, &room);
    long long memory = fwMemoryAvailable(&room);
    if (memory == FW_MEMORY_UNKNOWN) {
        // Why: a file that could not be opened (no descriptor left, say)
        // is not a machine without the figure.
        if (room.meminfoErrno != 0)
            FW_LOG(4, "[%s] memory left unknown (/proc/meminfo: %s): not checked\r\n", kWalk,
                   strerror(room.meminfoErrno));
        else
            FW_LOG(4, "[%s] memory left unknown (no MemAvailable in /proc/meminfo): not checked\r\n", kWalk);
    } else if (!fwImageFits(image, &room)) {
        FW_LOG(4,
               "[%s] module image of %lld bytes + %lld bytes headroom = %lld bytes needed, memory left %lld bytes: "
               "package not used!\r\n",
               kWalk, image, FW_MEMORY_HEADROOM, needed, memory);
        return -1;
    }
    char dir[1024];
    const char *slash = strrchr(imageFile, '/');
    if (slash == nullptr || snprintf(dir, sizeof(dir), "%.*s", (int)(slash - imageFile), imageFile) >= (int)sizeof(dir))
        return 0;
    struct statvfs fs;
    if (statvfs(dir[0] != '\0' ? dir : "/", &fs) != 0) {
        FW_LOG(4, "[%s] free space of %s unknown: not checked\r\n", kWalk, FW_TMP_DIR);
        return 0;
    }
    long long fsFree = (long long)fs.f_bavail * (long long)fs.f_frsize;
    if (needed > fsFree) {
        FW_LOG(4,
               "[%s] module image of %lld bytes + %lld bytes headroom = %lld bytes needed, free in %s %lld bytes: "
               "package not used!\r\n",
               kWalk, image, FW_MEMORY_HEADROOM, needed, FW_TMP_DIR, fsFree);
        return -1;
    }
    return 0;
}

// Creates the module image file, empty, before the package is opened.
// Without it the walk goes on (each module child to a file of its own)
// but cannot succeed.
void openImage(struct walk *w)
{
    int fd = board_path(w->imagePath, w->imageMapped, sizeof(w->imageMapped)) == 0 ? createFreshFile(w->imageMapped)
                                                                                    : -1;
    if (fd >= 0 && fstat(fd, &w->imageSt) != 0) {
        close(fd);
        fd = -1;
    }
    if (fd >= 0) {
        w->image = fdopen(fd, "w+");
        if (w->image == nullptr)
            close(fd);
        else
            setvbuf(w->image, nullptr, _IONBF, 0);
    }
    if (w->image != nullptr)
        FW_LOG(8, "[%s] open file %s success! fd=%p.\n", kWalk, w->imagePath, (void *)w->image);
    else
        FW_LOG(5, "[%s] open file %s failed!\n", kWalk, w->imagePath);
}

// Opens the package and takes its identity. 0, or -1: rejected.
int openPackage(struct walk *w)
{
    w->pkg = openFwFile(w->path, &w->found.totalFileSize);
    if (w->pkg < 0) {
        FW_LOG(5, "[%s] openFwFile failed!(%d)\n", kWalk, w->pkg);
        return -1;
    }
    if (fwPackageIdentityOf(w->pkg, &w->found.package) != 0) {
        FW_LOG(4, "[%s] status of package %s unknown!\r\n", kWalk, w->path);
        return -1;
    }
    return roomForImage(w->pkg, w->found.totalFileSize, w->options->memoryRoot, w->imageMapped);
}

// Reads the child at the package's position, which must lie within the
// package as it was opened (a package stored again may have grown). 1 or
// 0; the first child and the later ones differ only in the message of a
// failure.
int readChild(struct walk *w, int first)
{
    struct fwHeader *rec = &w->rec;
    int r = readNextChildFw(w->pkg, rec);
    if (r == 1 && !fwChildDataFits(rec->dataAt, rec->h.fileSize, w->found.totalFileSize)) {
        FW_LOG(4, "Read source file header data failed!(%d:%d)\r\n", (int)(w->found.totalFileSize - rec->dataAt),
               (int)rec->h.fileSize);
        r = 0;
    }
    if (r != 1) {
        // A child that cannot be read whole is a truncated or damaged
        // package: never uploaded.
        if (first)
            FW_LOG(4, "[%s] readChildFw() failed!(%d)\r\n", kWalk, r);
        else
            FW_LOG(4, "[%s] readNextChildFw() failed!(%d)\r\n", kWalk, r);
        return 0;
    }
    char fileName[FW_FILE_NAME_SIZE + 1];
    fwFieldText(rec->h.fileName, FW_FILE_NAME_SIZE, fileName);
    FW_LOG(8, "smallHeader.fileName=%s, smallHeader->header : %04X\n", fileName, rec->h.header);
    return 1;
}

// The child in hand: checked, then skipped (the controller's) or saved.
// 0, or -1: rejected.
int takeChild(struct walk *w)
{
    struct fwHeader *rec = &w->rec;
    if (fwHeaderCheck(rec) != 0)
        return -1;
    w->found.shiftSize += FW_HEADER_SIZE;
    char fileName[FW_FILE_NAME_SIZE + 1];
    fwFieldText(rec->h.fileName, FW_FILE_NAME_SIZE, fileName);
    if (fwIsControllerChild(&rec->h)) {
        FW_LOG(5, "[%s] ignore file %s. fd1830=%p.\n", kWalk, fileName, (void *)w->image);
    } else {
        FW_LOG(8, "[%s] process file %s. fd1830=%p.\n", kWalk, fileName, (void *)w->image);
        if (dofwSaveFile(rec, w->image) != 1) {
            FW_LOG(5, "[%s] save file %s data to 1830 failed. totoalWiteSize=%ld.\n", kWalk, fileName,
                   w->found.totoalWiteSize);
            return -1;
        }
        w->found.totoalWiteSize += (long)rec->h.fileSize;
    }
    w->found.shiftSize += rec->h.fileSize;
    return 0;
}

// The children from the first to the last: 1 when every one was taken and
// the package ends where a child ends (or fewer than 256 bytes follow the
// last), 0 when the package is rejected.
int walkChildren(struct walk *w)
{
    if (readChild(w, 1) != 1)
        return 0;
    for (int index = 0;; index++) {
        if (takeChild(w) != 0)
            return 0;
        if (w->options->afterChild != nullptr)
            w->options->afterChild(w->options->ctx, index);
        switch (fwAfterChild(w->found.shiftSize, w->found.totalFileSize)) {
        case FW_AFTER_PACKAGE_END: {
            FW_LOG(8, "[%s] reach file end!\r\n", kWalk);
            int flushed = w->image != nullptr ? fflush(w->image) : 0;
            FW_LOG(8, "+++++++++++  fflush result=%d.\r\n", flushed);
            return flushed == 0 ? 1 : 0;
        }
        case FW_AFTER_NEXT_CHILD:
            releaseChildData(&w->rec);
            if (readChild(w, 0) != 1)
                return 0;
            break;
        default:
            FW_LOG(5, "illeage shiftSize(%d), total file size(%d)\r\n", (int)w->found.shiftSize,
                   (int)w->found.totalFileSize);
            return 1;
        }
    }
}

// After the children: the image must be this package's whole image, and
// the package must still be the file with the content it had when it was
// opened. 1 when the walk is accepted.
int acceptWalk(struct walk *w)
{
    if (w->image == nullptr) {
        // The module children went to files of their own; what stands at
        // the module image path is not this package's image.
        FW_LOG(4, "[%s] module image file %s could not be created: package not used!\r\n", kWalk, w->imagePath);
        return 0;
    }
    struct fwPackageIdentity now;
    if (fwPackageIdentityOf(w->pkg, &now) != 0 || !fwSamePackage(&now, &w->found.package)) {
        FW_LOG(4, "[%s] package %s changed while it was walked!\r\n", kWalk, w->path);
        return 0;
    }
    return 1;
}

// Closes what the walk opened; an image that is not accepted goes, unless
// another file stands at its path by now. The walk's result.
int endWalk(struct walk *w, int accepted)
{
    if (w->image != nullptr) {
        // What the uploads must find at the image's path: the file as the
        // walk left it.
        if (accepted && fwPackageIdentityOf(fileno(w->image), &w->found.image) != 0)
            accepted = 0;
        if (fclose(w->image) != 0 && accepted) {
            FW_LOG(4, "[%s] write file %s failed!\r\n", kWalk, w->imagePath);
            accepted = 0;
        }
        // A rejected package leaves no part of an image behind (on the
        // box /tmp is RAM).
        struct stat st;
        if (!accepted && lstat(w->imageMapped, &st) == 0 && st.st_dev == w->imageSt.st_dev &&
            st.st_ino == w->imageSt.st_ino)
            unlink(w->imageMapped);
    }
    if (w->pkg >= 0)
        close(w->pkg);
    releaseChildData(&w->rec);
    fflush(stdout);
    return accepted;
}

} // namespace

void releaseChildData(struct fwHeader *rec)
{
    free(rec->data);
    rec->data = nullptr;
    rec->dataSize = 0;
}

int fwPackageIdentityOf(int fd, struct fwPackageIdentity *out)
{
    struct stat st;
    memset(out, 0, sizeof(*out));
    if (fstat(fd, &st) != 0)
        return -1;
    out->device = (unsigned long long)st.st_dev;
    out->inode = (unsigned long long)st.st_ino;
    out->size = (long long)st.st_size;
    out->modifiedNs = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    out->changedNs = (long long)st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    return 0;
}

int fwPackageIdentityAt(const char *mappedPath, struct fwPackageIdentity *out)
{
    int fd = open(mappedPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        memset(out, 0, sizeof(*out));
        return -1;
    }
    int rc = fwPackageIdentityOf(fd, out);
    close(fd);
    return rc;
}

int fwSamePackage(const struct fwPackageIdentity *a, const struct fwPackageIdentity *b)
{
    return a->device == b->device && a->inode == b->inode && a->size == b->size && a->modifiedNs == b->modifiedNs &&
           a->changedNs == b->changedNs;
}

int createFreshFile(const char *mappedPath)
{
    // Whatever stands there (an old file, a planted symbolic link) goes;
    // the new file is created exclusively so that a link put back in the
    // meantime makes the creation fail instead of redirecting it. A
    // directory stays and makes the creation fail.
    if (unlink(mappedPath) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM)
        return -1;
    return open(mappedPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

int openFwFile(const char *path, long long *totalFileSize)
{
    char mapped[1024];
    struct stat st;
    if (path == nullptr || board_path(path, mapped, sizeof(mapped)) != 0 || stat(mapped, &st) != 0) {
        FW_LOG(4, "stat file(%s) failed!\r\n", path != nullptr ? path : "");
        return -1;
    }
    FW_LOG(9, "File size:                %lld bytes\n", (long long)st.st_size);
    if (st.st_size <= FW_MAX_REFUSED_PACKAGE_SIZE) {
        FW_LOG(4, "[%s] illeagle file size(%d)!\r\n", "openFwFile", (int)st.st_size);
        return -1;
    }
    int fd = open(mapped, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        FW_LOG(4, "Open source file(%s) failed!\r\n", path);
        return -1;
    }
    // The size of the file opened (another may have been stored at the
    // path since the stat).
    struct stat opened;
    *totalFileSize = fstat(fd, &opened) == 0 ? (long long)opened.st_size : (long long)st.st_size;
    return fd;
}

int readNextChildFw(int fd, struct fwHeader *pFwHeader)
{
    if (fd < 0) {
        FW_LOG(4, "fd < 0\n");
        return 0;
    }
    if (pFwHeader == nullptr) {
        FW_LOG(4, "pFwHeader == NULL\n");
        return 0;
    }
    memset(&pFwHeader->h, 0, sizeof(pFwHeader->h));
    releaseChildData(pFwHeader);
    pFwHeader->dataFd = fd;
    pFwHeader->dataAt = 0;
    pFwHeader->dataCheckSum = 0;

    // The child is read at the descriptor's position (a descriptor that
    // has none, a pipe, reads nothing).
    off_t at = lseek(fd, 0, SEEK_CUR);
    size_t n = at < 0 ? 0 : preadFull(fd, &pFwHeader->h, FW_HEADER_SIZE, (long long)at);
    if (n != FW_HEADER_SIZE) {
        FW_LOG(4, "Read source file header data failed!(%d:%d)\r\n", (int)n, FW_HEADER_SIZE);
        return 0;
    }
    at += FW_HEADER_SIZE;
    uint32_t size = pFwHeader->h.fileSize;

    // Data that cannot all be in the package is a short read: found out
    // before anything is allocated.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !fwChildDataFits((long long)at, size, (long long)st.st_size)) {
        FW_LOG(4, "Read source file header data failed!(%d:%d)\r\n", (int)(st.st_size - at), (int)size);
        return 0;
    }
    if (size > 0) {
        size_t piece = size < FW_PIECE_SIZE ? size : FW_PIECE_SIZE;
        pFwHeader->data = (unsigned char *)calloc(1, piece);
        if (pFwHeader->data == nullptr) {
            FW_LOG(4, "allocate fileData failed!\r\n");
            return 0;
        }
        pFwHeader->dataSize = piece;
    }
    pFwHeader->dataAt = (long long)at;
    long long got = sumChildData(pFwHeader);
    if (got != (long long)size) {
        FW_LOG(4, "Read source file header data failed!(%d:%d)\r\n", (int)got, (int)size);
        return 0;
    }
    // A position that could be read at can be set: the next child follows.
    lseek(fd, at + (off_t)size, SEEK_SET);
    if (pFwHeader->dataCheckSum != pFwHeader->h.fileCheckSum)
        FW_LOG(5, "[%s] fw checksum mismatch(%04x:%04x)! fwHeader->data=%p\r\n", "readNextChildFw",
               pFwHeader->dataCheckSum, pFwHeader->h.fileCheckSum, (void *)pFwHeader->data);
    return 1;
}
int fwHeaderCheck(const struct fwHeader *pFwHeader)
{
    if (pFwHeader == nullptr)
        return -1;
    const struct fwChildHeader *fw = &pFwHeader->h;
    int format = fwCheckChildFormat(fw);
    if (format == FW_FORMAT_BAD_MAGIC) {
        FW_LOG(4, "illeage fw->header : %04X\n", fw->header);
        return -1;
    }
    if (__logLevels[7].enable) {
        char fileName[FW_FILE_NAME_SIZE + 1], fwVersion[FW_VERSION_SIZE + 1];
        char productID[FW_PRODUCT_ID_SIZE + 1], manufactoryID[FW_MANUFACTORY_ID_SIZE + 1];
        char cpuID[FW_CPU_ID_SIZE + 1];
        fwFieldText(fw->fileName, FW_FILE_NAME_SIZE, fileName);
        fwFieldText(fw->fwVersion, FW_VERSION_SIZE, fwVersion);
        fwFieldText(fw->productID, FW_PRODUCT_ID_SIZE, productID);
        fwFieldText(fw->manufactoryID, FW_MANUFACTORY_ID_SIZE, manufactoryID);
        fwFieldText(fw->cpuID, FW_CPU_ID_SIZE, cpuID);
        __printLog(7, "fw->header : %04X\n", fw->header);
        __printLog(7, "fw->version : %04X\n", fw->version);
        __printLog(7, "fw->isEncrypt : %d\n", fw->isEncrypt);
        // Second place: the checksum computed over the data as read.
        __printLog(7, "fw->fileCheckSum : %02X:%02X\n", fw->fileCheckSum, pFwHeader->dataCheckSum);
        __printLog(7, "fw->fileSize : %0d\n", (int)fw->fileSize);
        __printLog(7, "fw->fileName : %s\n", fileName);
        __printLog(7, "fw->fwVersion : %s\n", fwVersion);
        __printLog(7, "fw->productID : %s\n", productID);
        __printLog(7, "fw->manufactoryID : %s\n", manufactoryID);
        __printLog(7, "fw->cpuID : %s\n", cpuID);
        __printLog(7, "fw->forceUpdate : %d\n", fw->forceUpdate);
        __printLog(7, "fw->packageHeader : %d\n", fw->packageHeader);
        __printLog(7, "\n");
    }
    if (format == FW_FORMAT_ENCRYPTED) {
        FW_LOG(4, "[%s] not support Encrypt function yet! Encrypt Type is %d.\n", "fwHeaderCheck",
               fw->isEncrypt);
        return -1;
    }
    char *factoryID = nullptr;
    if (factory_read_data("ProductID", &factoryID) <= 0) {
        FW_LOG(4, "not found factory productID!\r\n");
        free(factoryID);
        return -1;
    }
    if (factoryID == nullptr)
        return -1;
    FW_LOG(9, "productID=%s\r\n", factoryID);
    if (fwCheckChildProduct(fw, factoryID) != FW_PRODUCT_OK) {
        char productID[FW_PRODUCT_ID_SIZE + 1];
        fwFieldText(fw->productID, FW_PRODUCT_ID_SIZE, productID);
        FW_LOG(4, "[%s] fw file productID mismatch(%s:%s)!\r\n", "fwHeaderCheck", factoryID, productID);
        free(factoryID);
        return -1;
    }
    free(factoryID);
    return 0;
}

int dofwSaveFile(struct fwHeader *pFwHeader, FILE *fd1830)
{
    printf("[%s] [%d]\r\n", "dofwSaveFile", 226);
    char fileName[FW_FILE_NAME_SIZE + 1];
    fwFieldText(pFwHeader->h.fileName, FW_FILE_NAME_SIZE, fileName);
    if (fileName[0] == '\0') {
        FW_LOG(4, "[%s] parameter fw should not be empty!\r\n", "dofwSaveFile");
        return -1;
    }
    struct saveTarget target = {fd1830, -1};
    char mapped[1024] = "";
    if (fd1830 == nullptr) {
        // A file of its own under /tmp: only for a plain file name.
        if (strchr(fileName, '/') != nullptr || strcmp(fileName, ".") == 0 || strcmp(fileName, "..") == 0)
            return -1;
        char boxPath[1024];
        if (snprintf(boxPath, sizeof(boxPath), "%s/%s", FW_TMP_DIR, fileName) >= (int)sizeof(boxPath))
            return -1;
        FW_LOG(9, "open file %s\r\n", boxPath);
        target.fd = board_path(boxPath, mapped, sizeof(mapped)) == 0 ? createFreshFile(mapped) : -1;
        if (target.fd < 0) {
            FW_LOG(4, "Open destion file(%s) failed!\r\n", boxPath);
            return -1;
        }
    }
    long long written = 0;
    int outcome = copyChildData(pFwHeader, &target, &written);
    if (target.fd >= 0) {
        close(target.fd);
        // Without the module image file the walk cannot succeed: the
        // child's file goes once written (the save's checks are made all
        // the same), so that the failed walk leaves nothing behind.
        unlink(mapped);
    }
    if (outcome == COPY_WRITE_SHORT) {
        FW_LOG(4, "wite header data error!(%d:%d)\r\n", (int)written, (int)pFwHeader->h.fileSize);
        return -1;
    }
    if (outcome == COPY_DATA_CHANGED) {
        // The package was cut short or rewritten since the child was read.
        FW_LOG(4, "[%s] data of %s changed while the package was walked!\r\n", "dofwSaveFile", fileName);
        return -1;
    }
    return 1;
}

long long fwPlannedImageBytes(int fd, long long total)
{
    long long at = 0, image = 0;
    struct fwChildHeader h;
    while (at + FW_HEADER_SIZE <= total) {
        if (pread(fd, &h, sizeof(h), (off_t)at) != (ssize_t)sizeof(h))
            break;
        at += FW_HEADER_SIZE;
        if (!fwChildDataFits(at, h.fileSize, total))
            break;
        if (!fwIsControllerChild(&h))
            image += h.fileSize;
        at += h.fileSize;
    }
    return image;
}

int doWriteFileToCurlPath(const char *path)
{
    return fwWalkPackage(path, nullptr, nullptr);
}

int fwWalkPackage(const char *path, const struct fwWalkOptions *options, struct fwWalkResult *result)
{
    printf("\e[0;36m[%s]\e[m\n", kWalk);
    static const struct fwWalkOptions kDefaults = {nullptr, nullptr, nullptr};
    struct walk w;
    memset(&w, 0, sizeof(w));
    w.options = options != nullptr ? options : &kDefaults;
    w.path = path;
    w.pkg = -1;
    int accepted = 0;
    if (snprintf(w.imagePath, sizeof(w.imagePath), "%s/%s", FW_TMP_DIR, FW_MODULE_IMAGE_NAME) <
        (int)sizeof(w.imagePath)) {
        openImage(&w);
        accepted = openPackage(&w) == 0 && walkChildren(&w) == 1 && acceptWalk(&w) == 1;
        accepted = endWalk(&w, accepted);
    }
    if (result != nullptr)
        *result = w.found;
    return accepted;
}
