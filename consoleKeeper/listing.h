/*
 * The process listing of a check cycle: the listing command run through the
 * shell with its standard output read back in pieces, for a limited time.
 *
 * The command runs in a process group of its own. A listing that has not
 * ended within the limit (a "ps" that prints and then hangs, or never
 * prints) has its whole group killed with signal 9, so the command and
 * everything it started end, and the cycle counts as one without a listing.
 */
#ifndef CONSOLEKEEPER_LISTING_H
#define CONSOLEKEEPER_LISTING_H

#include <stddef.h>

#define LISTING_LIMIT_MS 5000 /* a listing ends within this, or is ended */

/* Called for every piece read, in order: what one read of the pipe gave,
 * up to LISTING_READ_MAX bytes. */
typedef void (*ListingPieceFn)(void *context, const char *piece, size_t length);

#define LISTING_READ_MAX 4096

/* Runs `command` (a shell command line) and hands its output to onPiece.
 * 0 when it ran and exited with status 0 within limitMs; -1 when it could
 * not be started, failed, or did not end in time (*timedOut then 1, and its
 * process group has been killed and the command reaped). */
int runListing(const char *command, int limitMs, ListingPieceFn onPiece, void *context, int *timedOut);

#endif
