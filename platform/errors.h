// Internal: how the platform's calls report a failure through errno.
#ifndef PLATFORM_ERRORS_H
#define PLATFORM_ERRORS_H

#include <errno.h>

namespace platform {

// Sets errno and gives -1: the end of every failed call.
inline int failWith(int error)
{
    errno = error;
    return -1;
}

// Runs cleanUp (closing, unlocking, printing a message) and gives errno back
// the value it had before, so the failure's own reason is the one reported.
template <typename F>
void keepErrno(F cleanUp)
{
    int saved = errno;
    cleanUp();
    errno = saved;
}

} // namespace platform

#endif
