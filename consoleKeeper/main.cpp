// consoleKeeper: publishes the controller's and the modules' versions once,
// then keeps one console client running per KVD module for ever.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "boardroot.h"
#include "boxtime.h"
#include "listing.h"
#include "platform.h"
#include "supervision.h"
#include "versions.h"

// A box command mapped onto the board root; the root may be long.
#define MAPPED_COMMAND_SIZE 2048

static void waitSeconds(int seconds)
{
    fflush(stdout);
    sleepMicroseconds((unsigned long)seconds * 1000000UL);
}

static void runCommand(const char *command)
{
    char mapped[MAPPED_COMMAND_SIZE];
    if (board_shell_command(command, mapped, sizeof(mapped)) != 0) {
        fprintf(stderr, "consoleKeeper: cannot map the command \"%s\"\n", command);
        return;
    }
    fflush(stdout);
    if (system(mapped) == -1)
        perror("system");
}

// The scan takes the listing in pieces of at most LISTING_PIECE_MAX, however
// much one read gave.
static void scanPiece(void *scan, const char *piece, size_t length)
{
    listingScanPiece(static_cast<struct ListingScan *>(scan), piece, length);
}

// Runs the listing command and scans its whole output. 0 when it ran and
// succeeded within its limit; -1 when it could not be started, ended in
// failure or was ended at its limit (said on the error stream).
static int readListing(struct ListingScan *scan, const char *self)
{
    listingScanStart(scan, self);
    char mapped[MAPPED_COMMAND_SIZE];
    if (board_shell_command(LISTING_COMMAND, mapped, sizeof(mapped)) != 0)
        return -1;
    int timedOut = 0;
    int result = runListing(mapped, LISTING_LIMIT_MS, scanPiece, scan, &timedOut);
    if (timedOut)
        fprintf(stderr, "consoleKeeper: \"%s\" did not end within %d ms; ended it and what it started\n",
                LISTING_COMMAND, LISTING_LIMIT_MS);
    return result;
}

// The readiness flag of every module, written as the clients are killed.
static void writeAllReady(int ready)
{
    for (int m = 0; m < KVD_MODULE_COUNT; ++m) {
        char document[DOCUMENT_SIZE];
        if (buildReadyDocument(document, sizeof(document), m + 1, ready) == 0)
            user_status_update(document);
    }
}

static void superviseConsoleClients(const char *self)
{
    runCommand(KILL_CONSOLE_CLIENTS_COMMAND);
    writeAllReady(0); // no client runs now, whatever an earlier run left
    waitSeconds(START_WAIT_SECONDS);
    for (int m = 0; m < KVD_MODULE_COUNT; ++m)
        runCommand(consoleClients[m].startCommand);
    waitSeconds(CYCLE_WAIT_SECONDS);

    for (;;) {
        struct ListingScan scan;
        int ran = readListing(&scan, self) == 0;
        int judged = listingJudged(ran, &scan);
        if (!judged)
            printf("Failed to run command\n");
        for (int m = 0; m < KVD_MODULE_COUNT; ++m) {
            char document[DOCUMENT_SIZE];
            int flag = 0;
            if (judged && scan.found[m] &&
                buildReadyDocument(document, sizeof(document), m + 1, 0) == 0)
                user_status_query_boolean(document, &flag);
            enum ModuleCheck check = moduleCheck(judged, scan.found[m], flag);
            if (check == CHECK_SET_READY) {
                if (buildReadyDocument(document, sizeof(document), m + 1, 1) == 0)
                    user_status_update(document);
            } else if (check == CHECK_RESTART) {
                printf("%s\n", consoleClients[m].failureLine);
                if (buildReadyDocument(document, sizeof(document), m + 1, 0) == 0)
                    user_status_update(document);
                runCommand(consoleClients[m].startCommand);
            }
        }
        waitSeconds(CYCLE_WAIT_SECONDS);
    }
}

int main(int argc, char **argv)
{
    // Console lines reach a log or terminal as they are printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // What a listing must show for its cycle to be judged.
    static char self[SELF_LOOK_MAX];
    if (ownCommandLine(argc, argv, self, sizeof(self)) != 0)
        fprintf(stderr, "consoleKeeper: started without a path (\"%s\"): no process listing can be judged\n",
                argc > 0 && argv[0] != nullptr ? argv[0] : "");
    initMasterProcess();
    initProcess();
    superviseConsoleClients(self);
    return 0;
}
