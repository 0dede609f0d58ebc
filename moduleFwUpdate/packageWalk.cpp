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

long long shiftSize = 0;
long totoalWiteSize = 0;
long long totalFileSize = 0;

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

// Where a child's data goes when it is saved.
struct saveTarget {
    FILE *image; // the module image file, or null
    int fd;      // a file of the child's own, when image is null
    long long written;
    int writeFailed;
};

int savePiece(void *ctx, const unsigned char *piece, size_t size)
{
    struct saveTarget *t = (struct saveTarget *)ctx;
    // The image stream is unbuffered: each piece goes to the file in one
    // write.
    size_t n = t->image != nullptr ? fwrite(piece, 1, size, t->image) : (size_t)writeFull(t->fd, piece, size);
    t->written += (long long)n;
    if (n != size) {
        t->writeFailed = 1;
        return -1;
    }
    return 0;
}

int checkPiece(void *, const unsigned char *, size_t)
{
    return 0;
}

// readNextChildFw, where the child must also lie within the package as it
// was when the walk opened it (totalFileSize): a package stored again
// while the walk runs may have grown since.
int readChildOfPackage(int pkg, struct fwHeader *rec)
{
    if (readNextChildFw(pkg, rec) != 1)
        return 0;
    long long at = rec->dataAt;
    if (!fwChildDataFits(at, rec->h.fileSize, totalFileSize)) {
        FW_LOG(4, "Read source file header data failed!(%d:%d)\r\n", (int)(totalFileSize - at), (int)rec->h.fileSize);
        return 0;
    }
    return 1;
}

// The check before the walk: the image the package would produce (plus the
// headroom) against the memory left and against the free space of the
// file system that holds the image (imageFile, mapped). On the box /tmp is
// RAM with a size of its own: a package whose image cannot fit either is
// refused rather than walked into the out-of-memory killer or a full /tmp
// (where the status store and the event bus fail next). 0 when it fits.
int roomForImage(int pkg, const char *memoryRoot, const char *imageFile)
{
    long long image = fwPlannedImageBytes(pkg, totalFileSize);
    long long needed = image + FW_MEMORY_HEADROOM;
    struct fwMemoryFigures room;
    fwReadMemoryFigures(memoryRoot, &room);
    long long memory = fwMemoryAvailable(&room);
    if (memory == FW_MEMORY_UNKNOWN) {
        FW_LOG(4, "[%s] memory left unknown: not checked\r\n", kWalk);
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

} // namespace

ssize_t writeFull(int fd, const void *buf, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, (const char *)buf + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    return (ssize_t)done;
}

void releaseChildData(struct fwHeader *rec)
{
    free(rec->data);
    rec->data = nullptr;
    rec->dataSize = 0;
}

long long fwEachDataPiece(struct fwHeader *rec, int (*sink)(void *ctx, const unsigned char *piece, size_t size),
                          void *ctx, unsigned short *sum)
{
    long long size = rec->h.fileSize, done = 0;
    unsigned short total = 0;
    while (done < size && rec->data != nullptr) {
        size_t want = size - done < (long long)rec->dataSize ? (size_t)(size - done) : rec->dataSize;
        size_t got = preadFull(rec->dataFd, rec->data, want, rec->dataAt + done);
        total = (unsigned short)(total + fwDataCheckSum(rec->data, got));
        if (got > 0 && sink(ctx, rec->data, got) != 0)
            break;
        done += (long long)got;
        if (got != want)
            break;
    }
    *sum = total;
    return done;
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

int openFwFile(const char *path)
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
    totalFileSize = (long long)st.st_size;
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
    // The data is read whole once here (a package cut short under the walk
    // is found now) and again, piece by piece, when it is saved.
    long long got = fwEachDataPiece(pFwHeader, checkPiece, nullptr, &pFwHeader->dataCheckSum);
    if (got != (long long)size) {
        FW_LOG(4, "Read source file header data failed!(%d:%d)\r\n", (int)got, (int)size);
        return 0;
    }
    if (lseek(fd, at + (off_t)size, SEEK_SET) < 0) {
        FW_LOG(4, "Read source file header data failed!(%d:%d)\r\n", -1, (int)size);
        return 0;
    }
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
    long long size = pFwHeader->h.fileSize;
    struct saveTarget target = {fd1830, -1, 0, 0};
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
    unsigned short sum = 0;
    long long read = fwEachDataPiece(pFwHeader, savePiece, &target, &sum);
    if (target.fd >= 0) {
        close(target.fd);
        // Without the module image file the walk cannot succeed: the
        // child's file goes once written (the save's checks are made all
        // the same), so that the failed walk leaves nothing behind.
        unlink(mapped);
    }
    if (target.writeFailed) {
        FW_LOG(4, "wite header data error!(%d:%d)\r\n", (int)target.written, (int)size);
        return -1;
    }
    if (read != size) {
        FW_LOG(4, "Read source file header data failed!(%d:%d)\r\n", (int)read, (int)size);
        return -1;
    }
    if (sum != pFwHeader->dataCheckSum) {
        // The package was rewritten since the child was read.
        FW_LOG(4, "[%s] data of %s changed while the package was walked!\r\n", "dofwSaveFile", fileName);
        return -1;
    }
    totoalWiteSize += (long)size;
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
    return fwWalkPackage(path, nullptr);
}

int fwWalkPackage(const char *path, const char *memoryRoot)
{
    printf("\e[0;36m[%s]\e[m\n", kWalk);
    shiftSize = 0;
    totoalWiteSize = 0;

    struct fwHeader rec;
    memset(&rec, 0, sizeof(rec));
    int result = 0;
    int pkg = -1;
    FILE *fd1830 = nullptr;
    char imagePath[64], mapped[1024] = "";
    char fileName[FW_FILE_NAME_SIZE + 1];

    if (snprintf(imagePath, sizeof(imagePath), "%s/%s", FW_TMP_DIR, FW_MODULE_IMAGE_NAME) >= (int)sizeof(imagePath))
        return 0;
    int imageFd = board_path(imagePath, mapped, sizeof(mapped)) == 0 ? createFreshFile(mapped) : -1;
    struct stat imageSt;
    if (imageFd >= 0 && fstat(imageFd, &imageSt) != 0) {
        close(imageFd);
        imageFd = -1;
    }
    if (imageFd >= 0) {
        fd1830 = fdopen(imageFd, "w+");
        if (fd1830 == nullptr)
            close(imageFd);
        else
            setvbuf(fd1830, nullptr, _IONBF, 0);
    }
    if (fd1830 != nullptr)
        FW_LOG(8, "[%s] open file %s success! fd=%p.\n", kWalk, imagePath, (void *)fd1830);
    else
        FW_LOG(5, "[%s] open file %s failed!\n", kWalk, imagePath);

    pkg = openFwFile(path);
    if (pkg < 0) {
        FW_LOG(5, "[%s] openFwFile failed!(%d)\n", kWalk, pkg);
        goto out;
    }
    if (roomForImage(pkg, memoryRoot, mapped) != 0)
        goto out;
    {
        int r = readChildOfPackage(pkg, &rec);
        if (r == 0) {
            FW_LOG(4, "[%s] readChildFw() failed!(%d)\r\n", kWalk, r);
            goto out;
        }
    }
    fwFieldText(rec.h.fileName, FW_FILE_NAME_SIZE, fileName);
    FW_LOG(8, "smallHeader.fileName=%s, smallHeader->header : %04X\n", fileName, rec.h.header);

    for (;;) {
        if (fwHeaderCheck(&rec) != 0)
            goto out;
        shiftSize += FW_HEADER_SIZE;
        fwFieldText(rec.h.fileName, FW_FILE_NAME_SIZE, fileName);
        if (fwIsControllerChild(&rec.h)) {
            FW_LOG(5, "[%s] ignore file %s. fd1830=%p.\n", kWalk, fileName, (void *)fd1830);
        } else {
            FW_LOG(8, "[%s] process file %s. fd1830=%p.\n", kWalk, fileName, (void *)fd1830);
            if (dofwSaveFile(&rec, fd1830) != 1) {
                FW_LOG(5, "[%s] save file %s data to 1830 failed. totoalWiteSize=%ld.\n", kWalk, fileName,
                       totoalWiteSize);
                goto out;
            }
        }
        shiftSize += rec.h.fileSize;

        int next = fwAfterChild(shiftSize, totalFileSize);
        if (next == FW_AFTER_PACKAGE_END) {
            FW_LOG(8, "[%s] reach file end!\r\n", kWalk);
            int flushed = fd1830 != nullptr ? fflush(fd1830) : 0;
            FW_LOG(8, "+++++++++++  fflush result=%d.\r\n", flushed);
            result = flushed == 0 ? 1 : 0;
            goto out;
        }
        if (next == FW_AFTER_NEXT_CHILD) {
            releaseChildData(&rec);
            int r = readChildOfPackage(pkg, &rec);
            if (r == 0) {
                // A child that cannot be read whole is a truncated or
                // damaged package: never uploaded.
                FW_LOG(4, "[%s] readNextChildFw() failed!(%d)\r\n", kWalk, r);
                goto out;
            }
            fwFieldText(rec.h.fileName, FW_FILE_NAME_SIZE, fileName);
            FW_LOG(8, "smallHeader.fileName=%s, smallHeader->header : %04X\n", fileName, rec.h.header);
            continue;
        }
        FW_LOG(5, "illeage shiftSize(%d), total file size(%d)\r\n", (int)shiftSize, (int)totalFileSize);
        result = 1;
        goto out;
    }

out:
    if (result == 1 && fd1830 == nullptr) {
        // The module children went to files of their own; what stands at
        // the module image path is not this package's image.
        FW_LOG(4, "[%s] module image file %s could not be created: package not used!\r\n", kWalk, imagePath);
        result = 0;
    }
    bool imageCreated = fd1830 != nullptr;
    if (imageCreated && fclose(fd1830) != 0 && result == 1) {
        FW_LOG(4, "[%s] write file %s failed!\r\n", kWalk, imagePath);
        result = 0;
    }
    if (result != 1 && imageCreated) {
        // A rejected package leaves no part of an image behind (on the box
        // /tmp is RAM): the file this walk created goes, unless another
        // stands at its path by now.
        struct stat st;
        if (lstat(mapped, &st) == 0 && st.st_dev == imageSt.st_dev && st.st_ino == imageSt.st_ino)
            unlink(mapped);
    }
    if (pkg >= 0)
        close(pkg);
    releaseChildData(&rec);
    fflush(stdout);
    return result;
}
