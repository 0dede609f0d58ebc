/*
 * The update journal: a small record on the flash of the firmware update
 * the daemon runs, so that an update cut short (a power cut, the daemon
 * killed) is known at the next start.
 *
 * The record holds the package's size and, per module, the state of its
 * upload and of its reboot request; it is replaced atomically (a temporary
 * file beside it, written, fsync'ed, renamed over it, the folder fsync'ed)
 * at each step of the update. A step that was running when the daemon
 * ended reads, at the next start, as interrupted. At its start the daemon
 * reports a record it has not reported yet (console, level-4 log, status
 * store key system.update.lastUpdate) and marks it reported.
 *
 * The record never claims what was not done: a write that fails removes
 * the record (an unlink works on a full file system), and a write is
 * bounded (FW_JOURNAL_WRITE_MS): one that the flash does not finish in
 * time is abandoned before its rename, the record is removed and the
 * update goes on without a journal. Only regular files are opened, never
 * in a way that can block (a FIFO at the record's path reads as no
 * record).
 */
#ifndef MODULEFWUPDATE_UPDATEJOURNAL_H
#define MODULEFWUPDATE_UPDATEJOURNAL_H

#include <stddef.h>

#include "curlRequest.h"

#define FW_JOURNAL_DIR "/mnt/mtd/var"
#define FW_JOURNAL_PATH "/mnt/mtd/var/moduleFwUpdate.journal"

/* The state of one step (a module's upload or reboot request). */
enum fwStepState {
    FW_STEP_NOT_REACHED = 0,
    FW_STEP_RUNNING = 1,
    FW_STEP_DONE = 2,
    FW_STEP_FAILED = 3,
};
#define FW_STEP_STATE_COUNT 4

/* The longest a journal write may hold the update: a flash that works
 * takes the small record well within it, even behind other writes (the
 * write syncs the whole file system); one that stalls costs the update at
 * most this twice (the write, then the sync of the record's removal). */
#define FW_JOURNAL_WRITE_MS 10000

struct fwUpdateJournal {
    long long packageSize;
    int upload[KVD_MODULE_COUNT]; /* enum fwStepState, module 1 first */
    int reboot[KVD_MODULE_COUNT];
    int finished; /* the update reached the controller's reboot */
    int reported; /* reported at a start of the daemon */
};

/* A record for a new update of the package: every step not reached. */
void fwJournalStart(struct fwUpdateJournal *j, long long packageSize);

/* What became of module m (1..4), as the report says it: "updated",
 * "upload failed", "reboot request failed", "interrupted during its
 * upload", "interrupted during its reboot request", "image received, not
 * rebooted" (its reboot request never sent) or "not reached". A module is
 * "updated" once it took its image and its reboot request was answered. */
const char *fwJournalModuleOutcome(const struct fwUpdateJournal *j, int module);

/* The report's sentence, e.g. "the last firmware update did not finish:
 * module 1 updated, module 2 interrupted during its upload, modules 3 and
 * 4 not reached" (neighbouring modules with the same outcome together).
 * 0, or -1 when it does not fit. */
int fwJournalReport(const struct fwUpdateJournal *j, char *out, size_t outSize);

/* The status store document of system.update.lastUpdate: {"finished":
 * bool, "report": the sentence, "modules": the four outcomes}. 0 or -1. */
int fwJournalStatusDocument(const struct fwUpdateJournal *j, char *out, size_t outSize);

/* The record as stored, and back. 0, or -1 (text too small; a text that is
 * no record of this form). A record of an older daemon that also names the
 * package's digest reads the same. */
int fwJournalFormat(const struct fwUpdateJournal *j, char *out, size_t outSize);
int fwJournalParse(const char *text, struct fwUpdateJournal *j);

/* Replaces the record on the flash atomically, within FW_JOURNAL_WRITE_MS.
 * 0; -1 when it failed (errno set); FW_JOURNAL_LATE when the flash did not
 * finish it in time (abandoned before its rename: the record stands as it
 * was). */
#define FW_JOURNAL_LATE (-2)
int fwJournalWrite(const struct fwUpdateJournal *j);
/* Removes the record (its folder's sync within the same bound). 0 when
 * none is left. */
int fwJournalRemove(void);
/* Reads the record: 0, 1 when there is none, -1 when it cannot be read or
 * is not a record. */
int fwJournalRead(struct fwUpdateJournal *j);

/* At the daemon's start: a record not yet reported is printed, logged at
 * level 4, published as system.update.lastUpdate and marked reported. */
void fwJournalReportAtStart(void);

#endif
