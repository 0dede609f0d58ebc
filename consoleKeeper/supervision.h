/*
 * Console supervision: one console client per KVD module, found in the
 * process listing every cycle, started again when missing, its readiness
 * reported in the status store.
 *
 * The per-cycle judgement is pure: the listing is scanned piece by piece as
 * it is read (so a listing of any length is judged whole), and each module's
 * check is a small decision taken from what the listing and the readiness
 * flag show.
 */
#ifndef CONSOLEKEEPER_SUPERVISION_H
#define CONSOLEKEEPER_SUPERVISION_H

#include <stddef.h>

#define CONSOLE_CLIENT_COUNT 4
#define COMMAND_SIZE 256
#define LISTING_PIECE_MAX 126 /* the listing is read in pieces of at most this */

#define START_WAIT_SECONDS 1  /* after the start-up kill */
#define CYCLE_WAIT_SECONDS 10 /* after the start-up starts, and after every cycle */

#define KILL_CONSOLE_CLIENTS_COMMAND "killall -9 telnet_client"
#define LISTING_COMMAND "ps | grep 'telnet_client'"

struct ConsoleClient {
    const char *startCommand;  /* run through the shell */
    const char *lookFor;       /* text that marks the client in the listing */
    const char *failureLine;   /* printed (then a newline) when it is missing */
};

extern const struct ConsoleClient consoleClients[CONSOLE_CLIENT_COUNT];

/* Longest text looked for; a match can span at most this many characters. */
#define LOOK_FOR_MAX 48

/* What is known of one listing while it is read. */
struct ListingScan {
    int found[CONSOLE_CLIENT_COUNT];
    char tail[LOOK_FOR_MAX];  /* the listing's last characters so far */
    size_t tailLength;
};

void listingScanStart(struct ListingScan *scan);
/* Takes the next piece of the listing (any length, any bytes). */
void listingScanPiece(struct ListingScan *scan, const char *piece, size_t length);

/* One module's check within a cycle. */
enum ModuleCheck {
    CHECK_NOTHING = 0,   /* nothing to do */
    CHECK_READ_FLAG,     /* found: read the readiness flag, then decide again */
    CHECK_SET_READY,     /* found and the flag reads false: write it true */
    CHECK_RESTART,       /* missing: failure line, flag false, start again */
};

/* listed: the listing command ran this cycle; found: the module's text was
 * in it; flagRead/flag: whether the readiness flag has been read, and its
 * value. */
enum ModuleCheck moduleCheck(int listed, int found, int flagRead, int flag);

/* The readiness document of module 1..4 filled with "true" or "false".
 * 0 on success, -1 when it does not fit. */
int buildReadyDocument(char *out, size_t outSize, int module, int ready);

#endif
