/*
 * moduleFwUpdate's update driver: reacts to "CURLUpdatePath", raises the
 * progress flag, reads the module web password, runs the package walk
 * (packageWalk.h), uploads the module image to the four modules with
 * /bin/curl (curlRequest.h), asks them to reboot and reboots the
 * controller.
 */
#ifndef MODULEFWUPDATE_FIRMWAREUPDATED_H
#define MODULEFWUPDATE_FIRMWAREUPDATED_H

#include <stddef.h>

#include "curlRequest.h"
#include "packageWalk.h"
#include "updateJournal.h"

/* Failed module uploads of the update in progress; 0 at the start of every
 * update. */
extern int curlUpdateFailCount;

/* What the driver does to the world: waits, shell commands, curl runs. The
 * daemon uses fwUpdateRealOps(); tests give their own. */
struct fwUpdateOps {
    void (*sleepSeconds)(int seconds);
    /* Runs a shell command given as the box's text; its status as from
     * system(), or -1 when it cannot be run. */
    int (*runShell)(const char *boxCommand);
    /* Runs curl with the argument list, the configuration text on its
     * standard input, its output passed on to the daemon's; curl's exit
     * status, or -1 when it cannot be run. *sent: the body bytes curl
     * says it sent (its "sent N bytes" line), -1 when it said nothing. */
    int (*runCurl)(const struct curlArgs *args, const char *config, long long *sent);
    /* Where the walk reads its memory figures (null: the machine's). */
    const char *memoryRoot;
    /* Called by the walk after each child (null: nothing); see
     * fwWalkOptions. */
    void (*afterWalkChild)(void *ctx, int index);
    /* The limits of every curl call. */
    struct curlLimits curlLimits;
};

/* The daemon's working record, owned by the caller: the update in
 * progress (its journal record) and what holds across updates. */
struct fwUpdateRun {
    struct fwUpdateOps ops;
    char config[512];     /* the credentials for curl; wiped after use */
    struct curlArgs args; /* the request being run */
    struct fwUpdateJournal journal;
    int journalFailed;    /* a journal write of this update failed (said once) */
    int journalOff;       /* ... the flash did not keep up: no more writes in this update */
    struct fwPackageIdentity image; /* the module image file as the walk left it */
    long long imageBytes;           /* its size */
    int rebootRequested;  /* the controller's reboot was asked: no further update */
    int saidNoFurther;    /* ... and a later event was told so */
};

/* The daemon's operations: real sleeps, the shell, fork/exec of curl (a
 * curl started dies with the daemon), the daemon's curl limits. */
struct fwUpdateOps fwUpdateRealOps(void);

/* The daemon: the event loop on "CURLUpdatePath" with these operations
 * (main's whole work). Its exit status. */
int fwUpdateDaemon(struct fwUpdateOps ops);

/* The callback subscribed to "CURLUpdatePath". userData, when given, is
 * the caller's struct fwUpdateRun; without it the update runs with a
 * record of its own and the real operations. */
void firmwareUpdateChanged(void *userData, const char *payload);
/* The same with the caller's record. */
void fwUpdateHandle(struct fwUpdateRun *run, const char *payload);

/* The four uploads and the four reboot requests with the credentials in
 * run->config (an empty config: nothing can be sent, every upload and
 * request counts as failed). */
void curlFWUpdate(struct fwUpdateRun *run);

/* Sleeps whole seconds, resuming after signals. */
void sleepSeconds(int seconds);

/* Progress flag document filled with "true" or "false". */
int formatProgressDocument(int isOn, char *out, size_t outSize);

#endif
