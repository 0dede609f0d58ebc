/*
 * The firmware package walk: reads a package child by child, checks every
 * header against the format and the box's factory "ProductID", and
 * collects the data of the module children into the module image file
 * /tmp/LPC1830.BIN.
 *
 * A child's data is never held whole in the daemon's memory: it is read
 * from the package in pieces of FW_PIECE_SIZE bytes (pread at the child's
 * offset), once to check it and once to write it to the image. The box
 * may store a second upload at the package's path while a walk runs: a
 * package that shrinks under the walk is a short read and the package is
 * rejected; no signal can end the walk. Before the walk the image a
 * package would produce is compared with the memory left and with the free
 * space of the file system that holds the image; a walk that fails
 * removes the image and the child files it wrote.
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

/* The size of the pieces a child's data is read and written in. */
#define FW_PIECE_SIZE (64 * 1024)

/* One child: its header as read, where its data lies in the package
 * (descriptor dataFd, offset dataAt) and the buffer its data passes
 * through (`data`, dataSize bytes: the child's size or FW_PIECE_SIZE,
 * whichever is smaller; null when the child has no data), which the record
 * owns. dataCheckSum is the sum computed over the data when it was read. */
struct fwHeader {
    struct fwChildHeader h;
    unsigned char *data;
    size_t dataSize;
    int dataFd;
    long long dataAt;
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
/* Releases the record's data buffer. */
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

/* Reads the fileSize data bytes of the child in the record from the
 * package again, piece by piece, and hands each piece to sink (0 to go on,
 * -1 to stop). The count of bytes handed over (short when the package
 * ends early, a read fails or the sink stops), and in *sum the checksum of
 * those bytes. */
long long fwEachDataPiece(struct fwHeader *rec, int (*sink)(void *ctx, const unsigned char *piece, size_t size),
                          void *ctx, unsigned short *sum);

/* Removes whatever stands at the (mapped) path, then creates a new empty
 * file there exclusively without following links. A descriptor or -1. */
int createFreshFile(const char *mappedPath);

/* Writes all of buf, resuming after short writes and interruptions. The
 * count written (short only when a write fails or writes nothing). */
ssize_t writeFull(int fd, const void *buf, size_t size);

#endif
