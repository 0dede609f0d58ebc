// The firmware package walk.
#include "packageWalk.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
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

// Reads up to size bytes, resuming after short reads and interruptions.
// The count read (short only at the end of the file), or -1 on an error.
ssize_t readFull(int fd, void *buf, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, (char *)buf + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return done > 0 ? (ssize_t)done : -1;
        if (n == 0)
            break;
        done += (size_t)n;
    }
    return (ssize_t)done;
}


// Maps `size` bytes of the package from offset `at`, read-only and shared
// with the page cache (no private copy). 0, or -1 when it cannot be mapped.
int mapChildData(int fd, long long at, size_t size, struct fwHeader *rec)
{
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0)
        page = 4096;
    long long start = at / page * page;
    size_t lead = (size_t)(at - start);
    if (size > (size_t)-1 - lead)
        return -1;
    void *p = mmap(nullptr, lead + size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, (off_t)start);
    if (p == MAP_FAILED)
        return -1;
    rec->dataMap = p;
    rec->dataMapSize = lead + size;
    rec->data = (unsigned char *)p + lead;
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
    if (rec->dataMap != nullptr)
        munmap(rec->dataMap, rec->dataMapSize);
    rec->dataMap = nullptr;
    rec->dataMapSize = 0;
    rec->data = nullptr;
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
    pFwHeader->dataCheckSum = 0;

    ssize_t n = readFull(fd, &pFwHeader->h, FW_HEADER_SIZE);
    if (n != FW_HEADER_SIZE) {
        FW_LOG(4, "Read source file header data failed!(%d:%d)\r\n", (int)n, FW_HEADER_SIZE);
        return 0;
    }
    uint32_t size = pFwHeader->h.fileSize;

    // Data that cannot all be in the package is a short read: found out
    // before anything is mapped.
    struct stat st;
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        (at < 0 || !fwChildDataFits((long long)at, size, (long long)st.st_size))) {
        FW_LOG(4, "Read source file header data failed!(%d:%d)\r\n", at < 0 ? -1 : (int)(st.st_size - at),
               (int)size);
        return 0;
    }
    // The child's buffer is the package itself, mapped read-only (only a
    // plain file can be).
    if (size > 0 && (at < 0 || mapChildData(fd, (long long)at, size, pFwHeader) != 0)) {
        FW_LOG(4, "allocate fileData failed!\r\n");
        return 0;
    }
    if (lseek(fd, at + (off_t)size, SEEK_SET) < 0) {
        FW_LOG(4, "Read source file header data failed!(%d:%d)\r\n", -1, (int)size);
        return 0;
    }
    pFwHeader->dataCheckSum = fwDataCheckSum(pFwHeader->data, size);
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
    size_t size = pFwHeader->h.fileSize;
    if (fd1830 != nullptr) {
        // The image stream is unbuffered: the data goes from the package's
        // mapping to the file in one write.
        size_t written = size > 0 ? fwrite(pFwHeader->data, 1, size, fd1830) : 0;
        if (written != size) {
            FW_LOG(4, "wite header data error!(%d:%d)\r\n", (int)written, (int)size);
            return -1;
        }
    } else {
        // A file of its own under /tmp: only for a plain file name.
        if (strchr(fileName, '/') != nullptr || strcmp(fileName, ".") == 0 || strcmp(fileName, "..") == 0)
            return -1;
        char boxPath[1024], mapped[1024];
        if (snprintf(boxPath, sizeof(boxPath), "%s/%s", FW_TMP_DIR, fileName) >= (int)sizeof(boxPath))
            return -1;
        FW_LOG(9, "open file %s\r\n", boxPath);
        int fd = board_path(boxPath, mapped, sizeof(mapped)) == 0 ? createFreshFile(mapped) : -1;
        if (fd < 0) {
            FW_LOG(4, "Open destion file(%s) failed!\r\n", boxPath);
            return -1;
        }
        ssize_t written = size > 0 ? writeFull(fd, pFwHeader->data, size) : 0;
        close(fd);
        if (written != (ssize_t)size) {
            FW_LOG(4, "wite header data error!(%d:%d)\r\n", (int)written, (int)size);
            return -1;
        }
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
    char imagePath[64], mapped[1024];
    char fileName[FW_FILE_NAME_SIZE + 1];

    if (snprintf(imagePath, sizeof(imagePath), "%s/%s", FW_TMP_DIR, FW_MODULE_IMAGE_NAME) >= (int)sizeof(imagePath))
        return 0;
    int imageFd = board_path(imagePath, mapped, sizeof(mapped)) == 0 ? createFreshFile(mapped) : -1;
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
    {
        // The image goes to /tmp, which on the box is RAM: a package whose
        // image cannot fit is refused rather than walked into the
        // out-of-memory killer.
        struct fwMemoryFigures room;
        fwReadMemoryFigures(memoryRoot, &room);
        long long image = fwPlannedImageBytes(pkg, totalFileSize);
        if (!fwImageFits(image, &room)) {
            FW_LOG(4,
                   "[%s] module image of %lld bytes does not fit the memory left (%lld bytes available): "
                   "package not used!\r\n",
                   kWalk, image, fwMemoryAvailable(&room));
            goto out;
        }
    }
    {
        int r = readNextChildFw(pkg, &rec);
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
            int r = readNextChildFw(pkg, &rec);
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
    if (fd1830 != nullptr && fclose(fd1830) != 0 && result == 1) {
        FW_LOG(4, "[%s] write file %s failed!\r\n", kWalk, imagePath);
        result = 0;
    }
    if (pkg >= 0)
        close(pkg);
    releaseChildData(&rec);
    fflush(stdout);
    return result;
}
