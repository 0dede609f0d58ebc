/*
 * The firmware package walk: reads a package child by child, checks every
 * header against the format and the box's factory "ProductID", and
 * collects the data of the module children into the module image file
 * /tmp/LPC1830.BIN.
 *
 * What holds for a package the walk accepts:
 *  - it is one file's one content: the file opened is the file read to its
 *    end, and its identity (device, inode, size, modification and change
 *    times) after the last read is the one it had when it was opened. The
 *    box stores a second upload at the same path, in place or by rename;
 *    a package stored again in place while it is walked changes that
 *    identity and is rejected as changed, so no image is ever made of two
 *    packages;
 *  - every child was read whole, and the data saved of a child is the data
 *    its checksum was computed over;
 *  - the image holds the data of every module child, in package order, and
 *    nothing else.
 * A child's data is never held whole in the daemon's memory: it is read
 * from the package in pieces of FW_PIECE_SIZE bytes (pread at the child's
 * offset), once when the child is read (checksum) and once when it
 * is saved. Nothing is mapped, so no signal can end the walk. Before the
 * walk the image a package would produce is compared with the memory left
 * and with the free space of the file system that holds the image; a walk
 * that fails removes the image and the child files it wrote.
 */
#ifndef MODULEFWUPDATE_PACKAGEWALK_H
#define MODULEFWUPDATE_PACKAGEWALK_H

#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#include "boxfile.h"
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

/* What tells one stored package from another at the same path: a package
 * stored again in place keeps the inode but not its times. */
struct fwPackageIdentity {
    unsigned long long device;
    unsigned long long inode;
    long long size;
    long long modifiedNs;
    long long changedNs;
};
/* The identity of the open file (0), or -1 when fstat fails. */
int fwPackageIdentityOf(int fd, struct fwPackageIdentity *out);
/* The identity of what stands at the (mapped) path, links not followed
 * (0), or -1 when nothing does. */
int fwPackageIdentityAt(const char *mappedPath, struct fwPackageIdentity *out);
/* 1 when both name the same file with the same content. */
int fwSamePackage(const struct fwPackageIdentity *a, const struct fwPackageIdentity *b);

/* What a walk found, for its caller. The walk counters start at 0 with
 * every walk: shiftSize, the package bytes consumed (headers included);
 * totoalWiteSize, the data bytes saved. totalFileSize is the package's
 * size when it was opened, `package` the identity of the file walked and
 * `image` the identity of the module image file as the walk left it (set
 * for an accepted walk). */
struct fwWalkResult {
    long long shiftSize;
    long totoalWiteSize;
    long long totalFileSize;
    struct fwPackageIdentity package;
    struct fwPackageIdentity image;
};

/* How a walk is run: where the memory figures come from (null: the
 * machine's own; see memoryRoom.h) and, for tests, a routine called after
 * each child has been handled (index from 0), before the next is read. */
struct fwWalkOptions {
    const char *memoryRoot;
    void (*afterChild)(void *ctx, int index);
    void *ctx;
};

/* Opens the package read-only: its descriptor, with its size in
 * *totalFileSize, or -1. */
int openFwFile(const char *path, long long *totalFileSize);
int readNextChildFw(int fd, struct fwHeader *pFwHeader);
int fwHeaderCheck(const struct fwHeader *pFwHeader);
/* Saves the child's data: 1, or -1 when the save fails (the data then
 * counts as not saved). */
int dofwSaveFile(struct fwHeader *pFwHeader, FILE *fd1830);
/* Releases the record's data buffer. */
void releaseChildData(struct fwHeader *pFwHeader);

/* The walk: 1 when the module image file is ready for upload, 0 when the
 * package is rejected. options and result may be null. */
int fwWalkPackage(const char *path, const struct fwWalkOptions *options, struct fwWalkResult *result);
/* The walk with the machine's memory figures. */
int doWriteFileToCurlPath(const char *path);

/* The module image a package would produce: the sum of the sizes of the
 * module children along the chain of headers (as far as they lie inside
 * the package). The package descriptor's position is not used. */
long long fwPlannedImageBytes(int fd, long long total);

/* Removes whatever stands at the (mapped) path, then creates a new empty
 * file there exclusively without following links. A descriptor or -1. */
int createFreshFile(const char *mappedPath);

#endif
