/*
 * The module link sequencer: the state machine of the start-up pass.
 *
 * The sequencer is pure: it is fed events (reply bytes read, port ready for
 * writing, quiet tick, time spent busy, port missing) and answers with a
 * list of actions (write these bytes, drain the port, select this channel,
 * print, publish a version, translate a status reply, sleep, start
 * consoleKeeper, end). main() carries the actions out in order around one
 * select loop, and empties the list after every event.
 */
#ifndef MODULELINK_INITIALKVD_H
#define MODULELINK_INITIALKVD_H

#include "kvdmodules.h"

#define KVD_RECV_SIZE 512 /* recvBuf: at most 511 bytes plus terminator */
#define KVD_CMD_COUNT 18
#define KVD_CMD_SIZE 60
#define KVD_SCRATCH_READ 255 /* stray bytes are read this many at a time */
#define KVD_STATUS_QUERIES 8 /* the "... sta" queries and "Dspwake" */

/* The select time-out that paces the pass: one quiet tick. */
#define LINK_TICK_MS 200

/* The MAC check of a module gives up at this quiet tick counted from its own
 * "ROrvMac\r". */
#define LINK_MAC_TICKS 2
/* While a reply is awaited, this much time without a quiet tick counts as
 * one (a line that never falls quiet cannot hold the pass). */
#define LINK_BUSY_TICK_MS 2000

/* Provisioning table: entries 4n-3..4n belong to module n; 0 and 17 empty. */
extern const char cmdStr[KVD_CMD_COUNT][KVD_CMD_SIZE];

enum LinkPhase { PHASE_MAC = 0, PHASE_VERSION = 1, PHASE_PROVISION = 2, PHASE_STATUS = 3 };

struct LinkState {
    int linkPhase;
    int moduleNo;
    int cmdIndex;
    int sendPending;
    int waitMac;
    int waitVersion;
    int waitProvision;
    int waitStatus;
    int rxPending;
    char recvBuf[KVD_RECV_SIZE];
    int recvLen;
    int idleTicks;
    int macTicks; /* quiet ticks since the current module's MAC query */
    int busyMs;   /* time with activity since the last quiet tick or since
                     the awaited commands were written */
    int kvdMAC1Flag;
    int kvdMAC2Flag;
    int kvdMAC3Flag;
    int kvdMAC4Flag;
    int ended; /* 1 once the END action was given */
    int breaksRead;   /* NUL bytes (breaks on the line) read in this pass */
    int breakPending; /* a break was read in the awaited reply and no byte
                         has followed it yet */
    int breakSaid;    /* modules (bit n-1) whose break line was logged */
};

/* A break on the line (it reads as a NUL byte, never part of the text
 * protocol) is kept in the reply as this mark, the ASCII substitute
 * character, in front of the byte that follows it: the reply is damaged
 * there and the text on both sides is never put together. */
#define LINK_BREAK_MARK '\x1a'
/* The trace line of the first break read from each module. */
#define LINK_BREAK_PLACE 540

enum LinkActionType {
    ACT_WRITE,         /* write text[0..len) to the port */
    ACT_DRAIN,         /* wait until every written byte has left the port */
    ACT_SELECT,        /* run the channel selector with value (always right
                          after a drain: no byte may reach the next module) */
    ACT_PRINT,         /* print text on standard output */
    ACT_PUBLISH,       /* user_status_update(text); perror on refusal */
    ACT_TRANSLATE,     /* updateValuetoJSON(value, text) */
    ACT_SLEEP_MS,      /* sleep value milliseconds */
    ACT_START_KEEPER,  /* run "/mnt/mtd/bin/consoleKeeper &" */
    ACT_END,           /* close the port, exit with value */
    ACT_LOG            /* the application log at level value: text */
};

struct LinkAction {
    int type;
    int value;
    int len;
    char text[KVD_RECV_SIZE];
};

/* Upper bounds of the actions one event gives (the tests check them against
 * the code's heaviest cases). A channel selection is two (drain, select);
 * the two ends of the pass: */
#define LINK_ACTS_SELECT 2
#define LINK_ACTS_END_A 4 /* print, start consoleKeeper, print, end */
#define LINK_ACTS_END_B (1 + KVD_MODULE_COUNT * (LINK_ACTS_SELECT + 1) + 1 + LINK_ACTS_END_A)
/* The events: */
#define LINK_ACTS_READ 2 /* the stray bytes' line, the break's log line */
#define LINK_ACTS_STATUS_SEND (2 + 1 + KVD_STATUS_QUERIES + LINK_ACTS_END_B)
#define LINK_ACTS_BURST (KVD_MODULE_COUNT * 4 + (KVD_MODULE_COUNT - 1) * LINK_ACTS_SELECT)
#define LINK_ACTS_MAC_SEND (LINK_ACTS_SELECT + 1)
#define LINK_ACTS_MAC_JUDGEMENT (5 + 2 * LINK_ACTS_SELECT)
#define LINK_ACTS_VERSION_JUDGEMENT (1 + 2 * LINK_ACTS_SELECT)
#define LINK_ACTS_STATUS_JUDGEMENT (1 + LINK_ACTS_END_A)
#define LINK_ACTS_TIME_OUT (1 + LINK_ACTS_SELECT)
#define LINK_ACTS_SELECTOR_FAILED 3 /* start consoleKeeper, print, end */
/* The worst of them: the status queries sent with moduleNo 5, then end B. */
#define LINK_MAX_ACTIONS LINK_ACTS_STATUS_SEND
static_assert(LINK_MAX_ACTIONS >= LINK_ACTS_BURST && LINK_MAX_ACTIONS >= LINK_ACTS_MAC_SEND &&
                  LINK_MAX_ACTIONS >= LINK_ACTS_MAC_JUDGEMENT &&
                  LINK_MAX_ACTIONS >= LINK_ACTS_VERSION_JUDGEMENT &&
                  LINK_MAX_ACTIONS >= LINK_ACTS_STATUS_JUDGEMENT && LINK_MAX_ACTIONS >= LINK_ACTS_TIME_OUT && LINK_MAX_ACTIONS >= LINK_ACTS_READ &&
                  LINK_MAX_ACTIONS >= LINK_ACTS_SELECTOR_FAILED,
              "the action list holds the worst event");

/* One event's actions. An event that gives more than LINK_MAX_ACTIONS would
 * be a fault of the sequencer: it is reported on standard error and the
 * program aborts, nothing is dropped silently. */
struct LinkActions {
    struct LinkAction items[LINK_MAX_ACTIONS];
    int count;
};

void linkInit(struct LinkState *s);
void linkActionsClear(struct LinkActions *a);

/* Start of the pass: selects channel 1. */
void linkStart(struct LinkState *s, struct LinkActions *a);
/* How many bytes main should read now when the port is readable: the room
 * left in recvBuf while a reply is awaited (or a drop size once it is full),
 * otherwise the stray-byte scratch size. */
int linkReadSize(const struct LinkState *s);
/* n bytes were read. A read that brought nothing (n <= 0: failed, or the
 * line hung up) is no activity and changes nothing. A NUL byte is never
 * part of the text protocol (a break on the line reads as one): while a
 * reply is awaited it becomes LINK_BREAK_MARK in front of the next byte
 * (a reply in which a break was received is damaged there), in stray bytes
 * it is dropped; the first break read from each module is logged at level
 * 4. Returns the bytes that count as activity: all but the NULs (a read of
 * NULs alone brings no reply and holds no quiet tick off). */
int linkOnRead(struct LinkState *s, const char *data, int n, struct LinkActions *a);
/* The lines of a reply without those in which a break was received (they
 * hold LINK_BREAK_MARK), each kept with its line ends: a damaged line is
 * neither judged nor translated. out holds size bytes; returns its length. */
int linkWithoutBrokenLines(const char *text, char *out, int size);
/* The port is ready for writing (main only waits for it while sendPending). */
void linkOnWritable(struct LinkState *s, struct LinkActions *a);
/* A wait ended without activity (time-out, failure or interruption). */
void linkOnQuietTick(struct LinkState *s, struct LinkActions *a);
/* A wait in which reply bytes arrived took elapsedMs (the wait alone: the
 * time spent carrying out actions, such as selector runs, is not counted;
 * a wait in which the commands were written starts the count afresh and is
 * not given). Once a reply has been
 * awaited LINK_BUSY_TICK_MS without a quiet tick, this moment counts as a
 * quiet tick. */
void linkOnBusy(struct LinkState *s, int elapsedMs, struct LinkActions *a);
/* The serial port cannot be opened: consoleKeeper is started all the same
 * (it needs no port), the pass is abandoned with exit status 1, no channel
 * is selected. */
void linkNoPort(struct LinkState *s, struct LinkActions *a);

/* The channel selector could not switch (outcome: a LinkSelectorOutcome
 * other than SELECTOR_DONE, linkSelector.h): whatever was still to be done
 * is not done (no byte may reach a module on a channel that was not
 * selected); the pass ends as without a port: consoleKeeper is started, a
 * line names the selector and why, exit status 1. */
void linkSelectorFailed(struct LinkState *s, int channel, int outcome, struct LinkActions *a);

/* The MAC judgement of the current module (part of linkOnQuietTick). */
void updateMAC(struct LinkState *s, struct LinkActions *a);
/* The provisioning burst (part of linkOnWritable in phase 2). */
void writeKVDWithCase(struct LinkState *s, struct LinkActions *a);

#endif
