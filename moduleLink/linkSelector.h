/*
 * The rules of a channel selector run and of the switch after it (pure):
 * what a run's end says about the switch, and how long the line is left to
 * settle before the next module is asked.
 */
#ifndef MODULELINK_LINKSELECTOR_H
#define MODULELINK_LINKSELECTOR_H

/* A selector normally takes a few milliseconds; a run still going after
 * this long is taken as hung: it is ended (its process group killed). */
#define LINK_SELECTOR_BOUND_MS 4000
/* A run that did not complete (killed by a signal) is made again, up to
 * this many runs in all. */
#define LINK_SELECTOR_RUNS 3
/* After a switch the line settles: what arrives is dropped (the old
 * channel's tail, a multiplexer that completes its switch after the
 * selector returns) until the line has been quiet this long (about 35
 * character times at 115200 bit/s), or at most LINK_SETTLE_MAX_MS after
 * the selector returned. */
#define LINK_SETTLE_QUIET_MS 3
#define LINK_SETTLE_MAX_MS 100

enum LinkSelectorOutcome {
    SELECTOR_DONE,       /* the selector ended: the switch is made (its
                            status is not used) */
    SELECTOR_CANNOT_RUN, /* no shell, or the shell could not run it (126,
                            127) */
    SELECTOR_HUNG,       /* still running at LINK_SELECTOR_BOUND_MS */
    SELECTOR_INCOMPLETE  /* the run was cut short by a signal: whether the
                            switch was made is unknown */
};

/* The outcome of one run: started is 0 when no shell could be started,
 * hung 1 when the bound passed, waitStatus the shell's status (waitpid's)
 * otherwise. */
int linkSelectorOutcome(int started, int hung, int waitStatus);
/* Whether the outcome of a run (the runNo-th, from 1) calls for one more. */
int linkSelectorRunAgain(int outcome, int runNo);
/* The milliseconds the line is still left to settle, sinceSwitchMs after
 * the selector returned and sinceByteMs after the last byte arrived (or
 * after the selector returned, when none did); 0: settled. */
int linkSettleLeftMs(int sinceSwitchMs, int sinceByteMs);

#endif
