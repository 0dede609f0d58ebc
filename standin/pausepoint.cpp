// Pause points: a process stops itself where BOX_PAUSE_AT says.
#include "pausepoint.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include "errors.h"

namespace platform {

bool pauseWanted(const char *point)
{
    const char *list = getenv("BOX_PAUSE_AT");
    if (list == nullptr)
        return false;
    size_t length = strlen(point);
    for (const char *at = list; *at != '\0';) {
        const char *end = strchr(at, ',');
        size_t n = end != nullptr ? (size_t)(end - at) : strlen(at);
        // The lengths must match too, so a point is not taken for a longer one it begins; blanks
        // around an item count as part of it and prevent a match.
        if (n == length && strncmp(at, point, n) == 0)
            return true;
        if (end == nullptr)
            break;
        // After a trailing comma this lands on the final NUL, which ends the loop.
        at = end + 1;
    }
    return false;
}

void pauseAt(const char *point)
{
    if (pauseWanted(point))
        keepErrno([] { raise(SIGSTOP); });
}

} // namespace platform
