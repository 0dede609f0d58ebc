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

#endif
