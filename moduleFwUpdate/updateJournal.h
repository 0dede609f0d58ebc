/*
 * The update journal: a small record on the flash of the firmware update
 * the daemon runs, so that an update cut short (a power cut, the daemon
 * killed) is known at the next start.
 *
 * The record holds the package's identity (size and SHA-256) and, per
 * module, the state of its upload and of its reboot request; it is
 * replaced atomically (a temporary file beside it, written, fsync'ed,
 * renamed over it, the folder fsync'ed) at each step of the update. A step
 * that was running when the daemon ended reads, at the next start, as
 * interrupted. At its start the daemon reports a record it has not
 * reported yet (console, level-4 log, status store key
 * system.update.lastUpdate) and marks it reported.
 */
#ifndef MODULEFWUPDATE_UPDATEJOURNAL_H
#define MODULEFWUPDATE_UPDATEJOURNAL_H

#include <stddef.h>

#include "curlRequest.h"
#include "packageDigest.h"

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

struct fwUpdateJournal {
    long long packageSize;
    char packageDigest[FW_DIGEST_HEX_SIZE];
    int upload[FW_MODULE_COUNT]; /* enum fwStepState, module 1 first */
    int reboot[FW_MODULE_COUNT];
    int finished; /* the update reached the controller's reboot */
    int reported; /* reported at a start of the daemon */
};

/* A record for a new update of the package: every step not reached. */
void fwJournalStart(struct fwUpdateJournal *j, long long packageSize, const unsigned char digest[FW_DIGEST_SIZE]);

/* What became of module m (1..4), as the report says it: "updated",
 * "upload failed", "reboot request failed", "interrupted during its
 * upload", "interrupted during its reboot request" or "not reached". A
 * module that took its image is "updated" unless its reboot request failed
 * or was cut. */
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
 * no record of this form). */
int fwJournalFormat(const struct fwUpdateJournal *j, char *out, size_t outSize);
int fwJournalParse(const char *text, struct fwUpdateJournal *j);

/* Replaces the record on the flash atomically. 0, or -1 (errno set). */
int fwJournalWrite(const struct fwUpdateJournal *j);
/* Reads the record: 0, 1 when there is none, -1 when it cannot be read or
 * is not a record. */
int fwJournalRead(struct fwUpdateJournal *j);

/* At the daemon's start: a record not yet reported is printed, logged at
 * level 4, published as system.update.lastUpdate and marked reported. */
void fwJournalReportAtStart(void);

#endif
