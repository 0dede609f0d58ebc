// The event-bus daemons' loop policy.
#include "busloop.h"

#include <errno.h>

enum busWait busWaitAction(int selectResult, int errnoValue, int *failing)
{
    if (selectResult >= 0) {
        *failing = 0;
        return BUS_WAIT_CHECK;
    }
    if (errnoValue == EINTR)
        return BUS_WAIT_RETRY;
    if (*failing)
        return BUS_WAIT_PAUSE;
    *failing = 1;
    return BUS_WAIT_REPORT_PAUSE;
}

enum busFailure busFailureAction(int errnoValue, int *memoryShort)
{
    if (errnoValue == ENOTCONN)
        return BUS_SUBSCRIBE_AGAIN;
    if (errnoValue != ENOMEM)
        return BUS_END;
    if (*memoryShort)
        return BUS_RETRY_PAUSE;
    *memoryShort = 1;
    return BUS_RETRY_REPORT_PAUSE;
}

void busDispatchWorked(int *memoryShort)
{
    *memoryShort = 0;
}
