/*
 * The module link sequencer: the state machine of the start-up pass.
 *
 * The sequencer is pure: it is fed events (reply bytes read, port ready for
 * writing, quiet tick) and answers with a list of actions (write these
 * bytes, select this channel, print, publish a version, translate a status
 * reply, sleep, start consoleKeeper, end). main() carries the actions out
 * in order around one select loop.
 */
#ifndef MODULELINK_INITIALKVD_H
#define MODULELINK_INITIALKVD_H

#define KVD_MODULES 4
#define KVD_RECV_SIZE 512 /* recvBuf: at most 511 bytes plus terminator */
#define KVD_CMD_COUNT 18
#define KVD_CMD_SIZE 60
#define KVD_SCRATCH_READ 255 /* stray bytes are read this many at a time */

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
    int kvdMAC1Flag;
    int kvdMAC2Flag;
    int kvdMAC3Flag;
    int kvdMAC4Flag;
    int ended; /* 1 once the END action was given */
};

enum LinkActionType {
    ACT_WRITE,         /* write text[0..len) to the port */
    ACT_SELECT,        /* run the channel selector with value */
    ACT_PRINT,         /* print text on standard output */
    ACT_PUBLISH,       /* user_status_update(text); perror on refusal */
    ACT_TRANSLATE,     /* updateValuetoJSON(value, text) */
    ACT_SLEEP_MS,      /* sleep value milliseconds */
    ACT_START_KEEPER,  /* run "/mnt/mtd/bin/consoleKeeper &" */
    ACT_END            /* close the port, exit with value */
};

struct LinkAction {
    int type;
    int value;
    int len;
    char text[KVD_RECV_SIZE];
};

#define LINK_MAX_ACTIONS 48
struct LinkActions {
    struct LinkAction items[LINK_MAX_ACTIONS];
    int count;
    int overflow; /* actions that did not fit (never expected) */
};

void linkInit(struct LinkState *s);
void linkActionsClear(struct LinkActions *a);

/* Start of the pass: selects channel 1. */
void linkStart(struct LinkState *s, struct LinkActions *a);
/* How many bytes main should read now when the port is readable: the room
 * left in recvBuf while a reply is awaited (or a drop size once it is full),
 * otherwise the stray-byte scratch size. */
int linkReadSize(const struct LinkState *s);
/* n bytes were read (n < 0: the read failed). */
void linkOnRead(struct LinkState *s, const char *data, int n, struct LinkActions *a);
/* The port is ready for writing (main only waits for it while sendPending). */
void linkOnWritable(struct LinkState *s, struct LinkActions *a);
/* A wait ended without activity (time-out, failure or interruption). */
void linkOnQuietTick(struct LinkState *s, struct LinkActions *a);

/* The MAC judgement of the current module (part of linkOnQuietTick). */
void updateMAC(struct LinkState *s, struct LinkActions *a);
/* The provisioning burst (part of linkOnWritable in phase 2). */
void writeKVDWithCase(struct LinkState *s, struct LinkActions *a);

#endif
