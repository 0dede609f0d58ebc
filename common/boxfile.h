/*
 * Whole reads and writes of files: short reads and writes, and calls that a
 * caught signal interrupts, are taken up again.
 */
#ifndef COMMON_BOXFILE_H
#define COMMON_BOXFILE_H

#include <stddef.h>
#include <sys/types.h>

/* Reads from fd until size bytes are in or the file ends. The count read, or
 * -1 (errno set) when a read fails. */
ssize_t readFull(int fd, void *buf, size_t size);

/* Writes the size bytes. The count written: short only when a write failed
 * (errno set) or took nothing. */
ssize_t writeFull(int fd, const void *buf, size_t size);

/* Reads the file at path whole as a text into buf: at most size - 1 bytes,
 * then a NUL. openFlags are added to O_RDONLY | O_CLOEXEC (O_NOFOLLOW, for
 * example). The count read, or -1 (errno set, buf "") when the file cannot
 * be opened or a read fails. */
ssize_t readFileText(const char *path, char *buf, size_t size, int openFlags);

/* A file replaced through a temporary file beside it, in two steps (a
 * caller may act between them) or in one. */

/* Writes the temporary file tmp: whatever stands there goes, tmp is made
 * anew (a regular file of the given mode, no link followed, no waiting on a
 * FIFO), written whole with the size bytes of data and, when sync is set,
 * synced. 0; -1 with the errno of the failed step, tmp then removed. */
int writeTemporary(const char *tmp, const void *data, size_t size, mode_t mode, int sync);

/* Renames tmp over path (tmp removed when that fails: -1, errno kept);
 * then, when dir (the folder) is given, syncs it, with its whole file
 * system when withFileSystem is set. 0 once renamed. */
int renameTemporary(const char *tmp, const char *path, const char *dir, int withFileSystem);

/* The folder's entries (a rename, a removal) reach the storage: fsync of
 * the folder and, when withFileSystem is set, syncfs, which also writes the
 * file system's allocation records (bitmaps, group descriptors of a flash
 * file system without a journal) that the file's and the folder's own syncs
 * may leave in memory. */
void syncFolder(const char *dir, int withFileSystem);

/* Both steps, synced: path holds the size bytes of data, and the rename has
 * reached the storage with the folder's file system when dir is given. */
int replaceFile(const char *path, const char *tmp, const char *dir, const void *data, size_t size, mode_t mode);

#endif
