/*
 * Console supervision: one console client per KVD module, found in the
 * process listing every cycle, started again when missing, its readiness
 * reported in the status store.
 *
 * The per-cycle judgement is pure: the listing is scanned piece by piece as
 * it is read (so a listing of any length is judged whole), and each module's
 * check is a small decision taken from what the listing and the readiness
 * flag show.
 *
 * The listing is the box's whole process list, from "ps" run on its own (no
 * filter after it, whose success would hide a failed "ps"). A cycle judges
 * the modules only when "ps" succeeded and its output lists at least one
 * process and shows consoleKeeper's own command line, path included: only a
 * listing that shows whole command lines can show a client's arguments (a
 * listing of bare program names, as procps prints by default, cannot).
 * Otherwise it is a cycle without a listing, as when the command cannot be
 * started or has not ended within its limit (listing.h): it prints "Failed to run command" and judges, writes and starts
 * nothing, so a broken or cut listing never starts clients on top of running
 * ones.
 */
#ifndef CONSOLEKEEPER_SUPERVISION_H
#define CONSOLEKEEPER_SUPERVISION_H

#include <stddef.h>

#include "kvdmodules.h"

#define COMMAND_SIZE 256
#define LISTING_PIECE_MAX 126 /* the listing is read in pieces of at most this */

#define START_WAIT_SECONDS 1  /* after the start-up kill */
#define CYCLE_WAIT_SECONDS 10 /* after the start-up starts, and after every cycle */

#define KILL_CONSOLE_CLIENTS_COMMAND "killall -9 telnet_client"
#define LISTING_COMMAND "ps"

struct ConsoleClient {
    const char *startCommand;  /* run through the shell */
    const char *lookFor;       /* text that marks the client in the listing */
    const char *failureLine;   /* printed (then a newline) when it is missing */
};

extern const struct ConsoleClient consoleClients[KVD_MODULE_COUNT];

/* Longest text looked for; a match can span at most this many characters. */
#define LOOK_FOR_MAX 48
/* consoleKeeper's own command line as looked for: cut to this, less one. */
#define SELF_LOOK_MAX 512

/* consoleKeeper's own command line as a listing shows it: the arguments
 * joined by single blanks, cut to SELF_LOOK_MAX - 1 characters. 0 on
 * success; -1 (out empty) when the program name holds no '/' (started
 * without a path, so a listing of bare names would show it all the same). */
int ownCommandLine(int argc, char *const argv[], char *out, size_t outSize);

/* What is known of one listing while it is read. */
struct ListingScan {
    int found[KVD_MODULE_COUNT];
    const char *self;         /* consoleKeeper's own command line; "" none */
    int selfFound;            /* the listing shows it */
    char tail[SELF_LOOK_MAX]; /* the listing's last characters so far */
    size_t tailLength;
    int processLines;         /* lines that begin with a process id */
    int lineState;            /* where the scan stands in the current line */
};

/* self: consoleKeeper's own command line (ownCommandLine); an empty one is
 * never found, so no listing is judged. */
void listingScanStart(struct ListingScan *scan, const char *self);
/* Takes the next piece of the listing (any length, any bytes). */
void listingScanPiece(struct ListingScan *scan, const char *piece, size_t length);

/* 1 when this cycle's modules are judged from the listing: the listing
 * command succeeded (ran), its output lists at least one process (a line
 * whose first word is a process id) and shows consoleKeeper's own command
 * line. 0 otherwise. */
int listingJudged(int ran, const struct ListingScan *scan);

/* One module's check within a cycle. */
enum ModuleCheck {
    CHECK_NOTHING = 0,   /* nothing to do */
    CHECK_SET_READY,     /* found and the flag reads false: write it true */
    CHECK_RESTART,       /* missing: failure line, flag false, start again */
};

/* judged: the listing is judged this cycle (listingJudged); found: the
 * module's text was in it; flag: the module's readiness flag as read from
 * the status store (read only for a module found in a judged listing; 0
 * otherwise). */
enum ModuleCheck moduleCheck(int judged, int found, int flag);

/* The readiness document of module 1..4 filled with "true" or "false".
 * 0 on success, -1 when it does not fit. */
int buildReadyDocument(char *out, size_t outSize, int module, int ready);

#endif
