// One instance of each daemon per box.
//
// A daemon holds an exclusive flock on /tmp/NAME.lock for its whole life;
// the file holds its pid (a line) for whoever wants to know which process
// it is. /tmp is RAM on the box, so nothing of it survives a reboot, and the
// kernel drops the lock of a holder that dies, however it dies: a second
// start finds the lock free again at once. The descriptor is close-on-exec,
// so nothing the daemon starts (curl, a shell, a console client) keeps the
// lock after the daemon is gone; a child it forks without an exec drops it
// with daemonLockDropInChild.
#ifndef COMMON_DAEMONLOCK_H
#define COMMON_DAEMONLOCK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Exit status of a daemon that did not start because another instance runs:
// the start-up failure status of the bus daemons (-1).
#define DAEMON_ALREADY_RUNNING_STATUS 255

// The box path of NAME's lock ("/tmp/NAME.lock") in out. 0, or -1 when it
// does not fit.
int daemonLockPath(const char *name, char *out, size_t outSize);

// Takes NAME's lock for the rest of the process's life.
//  0: this process holds it (its pid written in the file);
//  1: another process holds it: "NAME: already running (pid N); this one
//     ends" is said on standard error, and the caller ends with
//     DAEMON_ALREADY_RUNNING_STATUS;
// -1: the lock cannot be had (the file cannot be opened or is not a regular
//     file, flock fails): said on standard error with the reason; the caller
//     runs all the same, since a daemon that does not run at all is worse
//     than one whose uniqueness cannot be checked.
int daemonLockTake(const char *name);

// In a child forked without an exec (a helper process of the daemon's own):
// closes the child's copy of the lock's descriptor, so that a child that
// outlives the daemon (a call stuck on a stalled storage) does not hold its
// lock. The lock stays the daemon's; nothing is unlocked.
void daemonLockDropInChild(void);

#ifdef __cplusplus
}
#endif

#endif
