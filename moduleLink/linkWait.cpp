#include "linkWait.h"

#include "initialKVD.h"

int linkWaitLeftMs(int interrupted, int elapsedMs)
{
    if (!interrupted || elapsedMs >= LINK_TICK_MS)
        return 0;
    return LINK_TICK_MS - (elapsedMs < 0 ? 0 : elapsedMs);
}

LinkWaitJudgement linkJudgeWait(int readCount, int sent, int elapsedMs)
{
    LinkWaitJudgement j;
    if (sent) {
        j.verdict = WAIT_SENT;
        j.ms = 0;
    } else if (readCount > 0) {
        j.verdict = WAIT_BUSY;
        j.ms = elapsedMs < 0 ? 0 : elapsedMs > 60000 ? 60000 : elapsedMs;
    } else {
        j.verdict = WAIT_QUIET;
        j.ms = elapsedMs < 0 ? LINK_TICK_MS : elapsedMs >= LINK_TICK_MS ? 0 : LINK_TICK_MS - elapsedMs;
    }
    return j;
}

int linkWaitOnMs(int readCount, int activity, int sent, int elapsedMs)
{
    if (sent || readCount <= 0 || activity > 0)
        return 0;
    return linkWaitLeftMs(1, elapsedMs);
}
