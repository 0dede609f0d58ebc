// consoleKeeper: publishes the controller's and the modules' versions once,
// then keeps one console client running per KVD module for ever.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "boardroot.h"
#include "boxfile.h"
#include "boxtime.h"
#include "daemonlock.h"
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

// The modules' versions are published once for the texts moduleLink wrote:
// publishing normalises them in place, and a normalised text is no raw text
// (normalised again, "1.1.15" would read as a wrong version). After
// publishing, the texts the store then holds are kept in this mark; a
// consoleKeeper started again (the box's init brings it back) that finds
// the store holding just those texts leaves them. New raw texts (a start-up
// pass since) differ, and are published. /tmp is RAM: the mark goes with
// the boot.
#define VERSIONS_MARK "/tmp/consoleKeeper.versions"
#define VERSIONS_TEXT_SIZE (KVD_MODULE_COUNT * (VERSION_TEXT_SIZE + 1) + 1)

// The modules' version texts in the status store, one line each, in out.
// 0, or -1 when the store cannot be read.
static int storedVersions(char *out, size_t size)
{
    json_token *token = user_status_query_to_json_token("{\"device\":{}}");
    if (token == nullptr)
        return -1;
    size_t used = 0;
    out[0] = '\0';
    for (int n = 0; n < KVD_MODULE_COUNT; ++n) {
        char key[64];
        snprintf(key, sizeof(key), "device.deviceVersion.others.mcu%d.version", n + 1);
        int w = snprintf(out + used, size - used, "%.15s\n",
                         json_token_object_walk_get_string(token, key, ""));
        if (w > 0 && (size_t)w < size - used)
            used += (size_t)w;
    }
    json_token_ref_put(token);
    return 0;
}

static int versionsPublished(void)
{
    char path[1024], marked[VERSIONS_TEXT_SIZE], stored[VERSIONS_TEXT_SIZE];
    return board_path(VERSIONS_MARK, path, sizeof(path)) == 0 &&
           readFileText(path, marked, sizeof(marked), O_NOFOLLOW | O_NONBLOCK) > 0 &&
           storedVersions(stored, sizeof(stored)) == 0 && strcmp(marked, stored) == 0;
}

static void markVersionsPublished(void)
{
    char path[1024], stored[VERSIONS_TEXT_SIZE];
    if (storedVersions(stored, sizeof(stored)) != 0)
        return; // nothing to keep: a start again publishes them again
    int fd = board_path(VERSIONS_MARK, path, sizeof(path)) == 0
                 ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644)
                 : -1;
    size_t length = strlen(stored);
    if (fd < 0 || writeFull(fd, stored, length) != (ssize_t)length)
        fprintf(stderr, "consoleKeeper: cannot mark the versions published (%s): a start again would publish them again\n",
                strerror(errno));
    if (fd >= 0)
        close(fd);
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
    // One per box: a second one would kill and start the console clients
    // the first one keeps.
    if (daemonLockTake("consoleKeeper") == 1)
        return DAEMON_ALREADY_RUNNING_STATUS;
    // What a listing must show for its cycle to be judged.
    static char self[SELF_LOOK_MAX];
    if (ownCommandLine(argc, argv, self, sizeof(self)) != 0)
        fprintf(stderr, "consoleKeeper: started without a path (\"%s\"): no process listing can be judged\n",
                argc > 0 && argv[0] != nullptr ? argv[0] : "");
    initMasterProcess();
    if (versionsPublished()) {
        printf("consoleKeeper: the modules' versions are the ones published at this boot; kept\n");
    } else {
        initProcess();
        markVersionsPublished();
    }
    superviseConsoleClients(self);
    return 0;
}
