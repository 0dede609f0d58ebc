/*
 * The firmware package walk: reads a package child by child, checks every
 * header against the format and the box's factory "ProductID", and
 * collects the data of the module children into the module image file
 * /tmp/LPC1830.BIN.
 *
 * A child's data is never copied into memory of the daemon's own: it is a
 * read-only mapping of the child's range of the package (on the box the
 * package lies in /tmp, in RAM, so the mapping costs no memory), checked
 * there and written to the image from there. Before the walk the image a
 * package would produce is compared with the memory left.
 */
#ifndef MODULEFWUPDATE_PACKAGEWALK_H
#define MODULEFWUPDATE_PACKAGEWALK_H

#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#include "fwheader.h"
#include "platform.h"

/* A message to the application logger, formatted only when its level is
 * enabled. */
#define FW_LOG(level, ...)                                                     \
    do {                                                                       \
        if (__logLevels[(level)].enable)                                       \
            __printLog((level), __VA_ARGS__);                                  \
    } while (0)

#define FW_PACKAGE_PATH "/tmp/fw1830.bin"
#define FW_TMP_DIR "/tmp"
#define FW_MODULE_IMAGE_NAME "LPC1830.BIN"
#define FW_MODULE_IMAGE_PATH "/tmp/LPC1830.BIN"

/* One child: its header as read and the view of its data (null when
 * none): `data` lies inside the read-only mapping dataMap of dataMapSize
 * bytes, which the record owns. dataCheckSum is the sum computed over the
 * data when it was read. */
struct fwHeader {
    struct fwChildHeader h;
    unsigned char *data;
    void *dataMap;
    size_t dataMapSize;
    unsigned short dataCheckSum;
};

/* Walk counters, set to 0 at the start of every walk. */
extern long long shiftSize;      /* package bytes consumed, headers included */
extern long totoalWiteSize;      /* data bytes saved */
extern long long totalFileSize;  /* the package's size */

int openFwFile(const char *path);
int readNextChildFw(int fd, struct fwHeader *pFwHeader);
int fwHeaderCheck(const struct fwHeader *pFwHeader);
int dofwSaveFile(struct fwHeader *pFwHeader, FILE *fd1830);
/* Releases the record's data view. */
void releaseChildData(struct fwHeader *pFwHeader);

/* The walk: 1 when the module image file is ready for upload, 0 when the
 * package is rejected. The memory figures come from the files under
 * memoryRoot (null: the machine's own; see memoryRoom.h). */
int fwWalkPackage(const char *path, const char *memoryRoot);
/* The walk with the machine's memory figures. */
int doWriteFileToCurlPath(const char *path);

/* The module image a package would produce: the sum of the sizes of the
 * module children along the chain of headers (as far as they lie inside
 * the package). The package descriptor's position is not used. */
long long fwPlannedImageBytes(int fd, long long total);

/* Removes whatever stands at the (mapped) path, then creates a new empty
 * file there exclusively without following links. A descriptor or -1. */
int createFreshFile(const char *mappedPath);

/* Writes all of buf, resuming after short writes and interruptions. The
 * count written (short only when a write fails or writes nothing). */
ssize_t writeFull(int fd, const void *buf, size_t size);

#endif
