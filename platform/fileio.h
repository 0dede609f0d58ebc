// Internal: whole reads and writes of the platform's files.
#ifndef PLATFORM_FILEIO_H
#define PLATFORM_FILEIO_H

#include <stddef.h>

#include <string>

namespace platform {

// Reads from fd to its end into out. false (errno set) on a read error.
bool readWholeFile(int fd, std::string &out);
// Writes all of data (retrying on EINTR and short writes). false (errno
// set) otherwise; a write that takes nothing is ENOSPC.
bool writeAll(int fd, const char *data, size_t size);
// Takes the exclusive lock of fd, waiting as long as another holds it
// (retrying on EINTR). false (errno set) when flock fails.
bool lockExclusive(int fd);

} // namespace platform

#endif
