/*
 * The event-bus daemons' loop (moduleFwUpdate, ledIndicator): one policy
 * for a wait on the bus descriptor that fails and for a dispatch that
 * fails. A failing select is never a reason to spin or to end: it is said
 * once per run of failures and the loop pauses 1 s before each new wait.
 * A dispatch that fails for want of memory (a callback's or the bus's own
 * allocation) is said once and tried again after 1 s: a daemon never ends
 * with 0 because memory was short for a moment, least of all in the middle
 * of an update. A connection whose folder is gone is opened again; any
 * other dispatch failure ends the daemon with 0, as the daemons' rules say.
 */
#ifndef COMMON_BUSLOOP_H
#define COMMON_BUSLOOP_H

/* What the loop does after one select. */
enum busWait {
    BUS_WAIT_CHECK,        /* the wait worked: look at the bus descriptor's mark */
    BUS_WAIT_RETRY,        /* interrupted by a signal: wait again at once */
    BUS_WAIT_REPORT_PAUSE, /* first failure of a run: report it, pause 1 s */
    BUS_WAIT_PAUSE,        /* failure already reported: pause 1 s silently */
};
/* selectResult and errnoValue are what select gave; *failing carries
 * whether the previous wait had failed (0 at start). */
enum busWait busWaitAction(int selectResult, int errnoValue, int *failing);

/* What the loop does after a dispatch (eventbus_on_data_available) that
 * failed with errnoValue; *memoryShort carries whether the previous dispatch had
 * failed for want of memory (0 at start; a dispatch that works sets it back
 * to 0 with busDispatchWorked). */
enum busFailure {
    BUS_SUBSCRIBE_AGAIN,      /* ENOTCONN, the connection's folder is gone: open a new one */
    BUS_RETRY_REPORT_PAUSE,   /* ENOMEM, first of a run: report it, pause 1 s, dispatch again */
    BUS_RETRY_PAUSE,          /* ENOMEM, already reported: pause 1 s, dispatch again */
    BUS_END,                  /* any other failure: report it, end with 0 */
};
enum busFailure busFailureAction(int errnoValue, int *memoryShort);
void busDispatchWorked(int *memoryShort);

#endif
