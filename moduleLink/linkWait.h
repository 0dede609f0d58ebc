/*
 * The rules of one wait of the module link's main loop (pure): a wait that
 * a signal cut short, and what a finished wait was for the sequencer (the
 * commands sent, reply bytes taking their time, or a quiet tick held to the
 * tick's pace).
 */
#ifndef MODULELINK_LINKWAIT_H
#define MODULELINK_LINKWAIT_H

/* A wait (select, LINK_TICK_MS) that a signal interrupted after elapsedMs:
 * the milliseconds still to wait, taken up again so that a storm of signals
 * shortens no time-out; 0 when the wait is over (not interrupted, or its
 * tick has passed). */
int linkWaitLeftMs(int interrupted, int elapsedMs);

enum LinkWaitVerdict {
    WAIT_SENT,  /* the port was writable and the commands were sent */
    WAIT_BUSY,  /* reply bytes arrived: linkOnBusy with ms */
    WAIT_QUIET  /* no activity: hold ms more, then linkOnQuietTick */
};

struct LinkWaitJudgement {
    int verdict;
    int ms;
};

/* A finished wait of elapsedMs: readCount is what the read brought (<= 0,
 * or no read, is nothing), sent is 1 when the commands were written. A wait
 * that ended early without activity (a failing read or select) is held to
 * the tick, so a broken port costs no busy loop; the busy time given is at
 * most 60 s. */
struct LinkWaitJudgement linkJudgeWait(int readCount, int sent, int elapsedMs);

/* A wait whose read brought readCount bytes of which activity count (NULs,
 * breaks on the line, do not): bytes that are no activity end no wait, so
 * the wait goes on for the rest of its tick; the milliseconds still to
 * wait, 0 when the wait is to be judged as it is. */
int linkWaitOnMs(int readCount, int activity, int sent, int elapsedMs);

#endif
