#include "linkSelector.h"

#include <signal.h>
#include <sys/wait.h>

int linkSelectorOutcome(int started, int hung, int waitStatus)
{
    if (!started)
        return SELECTOR_CANNOT_RUN;
    if (hung)
        return SELECTOR_HUNG;
    if (WIFSIGNALED(waitStatus))
        return SELECTOR_INCOMPLETE;
    if (!WIFEXITED(waitStatus))
        return SELECTOR_INCOMPLETE;
    int code = WEXITSTATUS(waitStatus);
    if (code == 126 || code == 127)
        return SELECTOR_CANNOT_RUN;
    // The shell tells of a selector that a signal ended as 128 plus the
    // signal's number.
    if (code > 128 && code - 128 < NSIG)
        return SELECTOR_INCOMPLETE;
    return SELECTOR_DONE; // any other status is the selector's own business
}

int linkSelectorRunAgain(int outcome, int runNo)
{
    return outcome == SELECTOR_INCOMPLETE && runNo < LINK_SELECTOR_RUNS;
}

int linkSettleLeftMs(int sinceSwitchMs, int sinceByteMs)
{
    if (sinceSwitchMs < 0)
        sinceSwitchMs = 0;
    if (sinceByteMs < 0 || sinceByteMs > sinceSwitchMs)
        sinceByteMs = sinceSwitchMs;
    if (sinceSwitchMs >= LINK_SETTLE_MAX_MS || sinceByteMs >= LINK_SETTLE_QUIET_MS)
        return 0;
    int quiet = LINK_SETTLE_QUIET_MS - sinceByteMs;
    int bound = LINK_SETTLE_MAX_MS - sinceSwitchMs;
    return quiet < bound ? quiet : bound;
}
