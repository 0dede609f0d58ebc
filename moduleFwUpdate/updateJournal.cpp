// The update journal on the flash.
#include "updateJournal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "boardroot.h"
#include "boxfile.h"
#include "boxtime.h"
#include "daemonlock.h"
#include "packageWalk.h"
#include "platform.h"

namespace {

const char kReport[] = "reportLastUpdate";
const char *const kStepNames[FW_STEP_STATE_COUNT] = {"not reached", "in progress", "done", "failed"};

int stepFromName(const char *name)
{
    for (int s = 0; name != nullptr && s < FW_STEP_STATE_COUNT; s++)
        if (strcmp(name, kStepNames[s]) == 0)
            return s;
    return -1;
}

// Appends printf-style text at *used; false when it does not fit.
bool append(char *out, size_t outSize, size_t *used, const char *format, ...) __attribute__((format(printf, 4, 5)));
bool append(char *out, size_t outSize, size_t *used, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(out + *used, outSize - *used, format, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= outSize - *used)
        return false;
    *used += (size_t)n;
    return true;
}

// The record's paths on this board.
struct journalPaths {
    char path[1024], tmp[1024], dir[1024];
};

int journalPathsOf(struct journalPaths *p)
{
    if (board_path(FW_JOURNAL_PATH, p->path, sizeof(p->path)) != 0 ||
        board_path(FW_JOURNAL_DIR, p->dir, sizeof(p->dir)) != 0 ||
        snprintf(p->tmp, sizeof(p->tmp), "%s.new", p->path) >= (int)sizeof(p->tmp)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

struct writeJob {
    struct journalPaths paths;
    const char *text;
};

// The write itself: whatever stands at the temporary's path (a FIFO, an
// old temporary) goes, and a new regular file is made there without
// following links and without waiting for any peer. The rename reaches the
// flash with the folder's file system, so that a power cut cannot leave a
// record whose inode the file system counts as free.
int writeRecord(const void *arg)
{
    const struct writeJob *job = (const struct writeJob *)arg;
    const struct journalPaths *p = &job->paths;
    return replaceFile(p->path, p->tmp, p->dir, job->text, strlen(job->text), 0644);
}

int syncFolderJob(const void *arg)
{
    syncFolder((const char *)arg, 1);
    return 0;
}

// Writers given up on (a flash that did not finish their call), reaped
// once they end.
pid_t gAbandoned[8];

void reapAbandoned(void)
{
    for (pid_t &pid : gAbandoned)
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) != 0)
            pid = 0;
}

void abandon(pid_t pid)
{
    kill(pid, SIGKILL);
    for (pid_t &slot : gAbandoned)
        if (slot <= 0) {
            slot = pid;
            return;
        }
}

// Runs work(arg) in a process of its own and waits for it at most
// FW_JOURNAL_WRITE_MS: a flash that stalls holds that process, never the
// update. One given up on is killed (it ends, at the latest when its
// flash call returns, before its next step). 0; -1 with errno set from the
// work; FW_JOURNAL_LATE.
int boundedFlashCall(int (*work)(const void *arg), const void *arg)
{
    reapAbandoned();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        int saved = errno;
        close(fds[0]);
        close(fds[1]);
        errno = saved;
        return -1;
    }
    if (pid == 0) {
        close(fds[0]);
        daemonLockDropInChild();
        int rc = work(arg);
        _exit(rc == 0 ? 0 : errno > 0 && errno < 256 ? errno : EIO);
    }
    close(fds[1]);
    // The pipe's far end closes when the child ends.
    struct pollfd end = {fds[0], POLLIN, 0};
    long long deadline = monotonicMs() + FW_JOURNAL_WRITE_MS;
    int ended = 0;
    for (long long left; !ended && (left = deadline - monotonicMs()) > 0;) {
        int r = poll(&end, 1, (int)left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        ended = 1;
    }
    close(fds[0]);
    if (!ended) {
        abandon(pid);
        errno = ETIMEDOUT;
        return FW_JOURNAL_LATE;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 0;
    errno = WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
    return -1;
}

} // namespace

void fwJournalStart(struct fwUpdateJournal *j, long long packageSize)
{
    memset(j, 0, sizeof(*j));
    j->packageSize = packageSize;
}

const char *fwJournalModuleOutcome(const struct fwUpdateJournal *j, int module)
{
    int up = j->upload[module - 1], rb = j->reboot[module - 1];
    if (up == FW_STEP_FAILED)
        return "upload failed";
    if (up == FW_STEP_RUNNING)
        return "interrupted during its upload";
    if (up == FW_STEP_NOT_REACHED)
        return "not reached";
    if (rb == FW_STEP_FAILED)
        return "reboot request failed";
    if (rb == FW_STEP_RUNNING)
        return "interrupted during its reboot request";
    if (rb == FW_STEP_NOT_REACHED)
        return "image received, not rebooted";
    return "updated";
}

int fwJournalReport(const struct fwUpdateJournal *j, char *out, size_t outSize)
{
    size_t used = 0;
    if (outSize == 0 ||
        !append(out, outSize, &used, "the last firmware update %s:", j->finished ? "finished" : "did not finish"))
        return -1;
    for (int first = 1; first <= KVD_MODULE_COUNT;) {
        const char *outcome = fwJournalModuleOutcome(j, first);
        int last = first;
        while (last < KVD_MODULE_COUNT && strcmp(fwJournalModuleOutcome(j, last + 1), outcome) == 0)
            last++;
        bool ok = last == first       ? append(out, outSize, &used, " module %d", first)
                  : last == first + 1 ? append(out, outSize, &used, " modules %d and %d", first, last)
                                      : append(out, outSize, &used, " modules %d to %d", first, last);
        if (!ok || !append(out, outSize, &used, " %s%s", outcome, last < KVD_MODULE_COUNT ? "," : ""))
            return -1;
        first = last + 1;
    }
    return 0;
}

// The texts below are the system's own (step names, outcomes, the
// report's words): none needs escaping inside a JSON string.
int fwJournalStatusDocument(const struct fwUpdateJournal *j, char *out, size_t outSize)
{
    char report[512];
    size_t used = 0;
    if (outSize == 0 || fwJournalReport(j, report, sizeof(report)) != 0 ||
        !append(out, outSize, &used, "{\"system\":{\"update\":{\"lastUpdate\":{\"finished\":%s,\"modules\":[",
                j->finished ? "true" : "false"))
        return -1;
    for (int m = 1; m <= KVD_MODULE_COUNT; m++)
        if (!append(out, outSize, &used, "%s\"%s\"", m > 1 ? "," : "", fwJournalModuleOutcome(j, m)))
            return -1;
    return append(out, outSize, &used, "],\"report\":\"%s\"}}}}", report) ? 0 : -1;
}

int fwJournalFormat(const struct fwUpdateJournal *j, char *out, size_t outSize)
{
    size_t used = 0;
    if (outSize == 0 || !append(out, outSize, &used, "{\"finished\":%s,\"modules\":[", j->finished ? "true" : "false"))
        return -1;
    for (int m = 0; m < KVD_MODULE_COUNT; m++) {
        int up = j->upload[m], rb = j->reboot[m];
        if (up < 0 || up >= FW_STEP_STATE_COUNT || rb < 0 || rb >= FW_STEP_STATE_COUNT ||
            !append(out, outSize, &used, "%s{\"reboot\":\"%s\",\"upload\":\"%s\"}", m > 0 ? "," : "",
                    kStepNames[rb], kStepNames[up]))
            return -1;
    }
    return append(out, outSize, &used, "],\"package\":{\"size\":%lld},\"reported\":%s}\n", j->packageSize,
                  j->reported ? "true" : "false")
               ? 0
               : -1;
}

int fwJournalParse(const char *text, struct fwUpdateJournal *j)
{
    memset(j, 0, sizeof(*j));
    json_token *record = json_token_parse(text);
    if (record == nullptr)
        return -1;
    long long size = json_token_object_walk_get_integer(record, "package.size", -1);
    int finished = json_token_object_walk_get_boolean(record, "finished", -1);
    int reported = json_token_object_walk_get_boolean(record, "reported", -1);
    char at[64];
    snprintf(at, sizeof(at), "modules.%d.upload", KVD_MODULE_COUNT);
    int rc = size >= 0 && finished >= 0 && reported >= 0 &&
                     json_token_object_walk_get_string(record, at, nullptr) == nullptr
                 ? 0
                 : -1;
    for (int m = 0; rc == 0 && m < KVD_MODULE_COUNT; m++) {
        snprintf(at, sizeof(at), "modules.%d.upload", m);
        j->upload[m] = stepFromName(json_token_object_walk_get_string(record, at, nullptr));
        snprintf(at, sizeof(at), "modules.%d.reboot", m);
        j->reboot[m] = stepFromName(json_token_object_walk_get_string(record, at, nullptr));
        if (j->upload[m] < 0 || j->reboot[m] < 0)
            rc = -1;
    }
    json_token_ref_put(record);
    if (rc != 0) {
        memset(j, 0, sizeof(*j));
        return -1;
    }
    j->packageSize = size;
    j->finished = finished;
    j->reported = reported;
    return 0;
}

int fwJournalWrite(const struct fwUpdateJournal *j)
{
    char text[1024];
    struct writeJob job;
    if (fwJournalFormat(j, text, sizeof(text)) != 0) {
        errno = EMSGSIZE;
        return -1;
    }
    job.text = text;
    if (journalPathsOf(&job.paths) != 0 || board_make_dirs(FW_JOURNAL_DIR) != 0)
        return -1;
    return boundedFlashCall(writeRecord, &job);
}

int fwJournalRemove(void)
{
    struct journalPaths paths;
    if (journalPathsOf(&paths) != 0)
        return -1;
    // An unlink frees and needs no room (a full flash takes it); the
    // folder's sync that makes it last is bounded as a write is.
    int rc = unlink(paths.path) == 0 || errno == ENOENT ? 0 : -1;
    unlink(paths.tmp);
    if (rc == 0)
        boundedFlashCall(syncFolderJob, paths.dir);
    return rc;
}

int fwJournalRead(struct fwUpdateJournal *j)
{
    char path[1024], text[2048];
    memset(j, 0, sizeof(*j));
    if (board_path(FW_JOURNAL_PATH, path, sizeof(path)) != 0)
        return -1;
    // Nothing here may wait for a peer: a FIFO at the path opens at once
    // and is no record.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 1 : -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    ssize_t n = readFull(fd, text, sizeof(text) - 1);
    close(fd);
    if (n < 0)
        return -1;
    text[n] = '\0';
    return fwJournalParse(text, j);
}

void fwJournalReportAtStart(void)
{
    struct fwUpdateJournal j;
    int found = fwJournalRead(&j);
    if (found < 0) {
        FW_LOG(4, "[%s] update journal %s unreadable: not reported\r\n", kReport, FW_JOURNAL_PATH);
        return;
    }
    if (found != 0 || j.reported)
        return;
    char report[512], document[1024];
    if (fwJournalReport(&j, report, sizeof(report)) != 0 ||
        fwJournalStatusDocument(&j, document, sizeof(document)) != 0)
        return;
    // Stored before it is said: whoever sees the line finds the report in
    // the status store too.
    int stored = user_status_update(document);
    printf("%s[%s] %s\e[m\n", j.finished ? "\e[0;32;32m" : "\e[0;32;31m", kReport, report);
    fflush(stdout);
    FW_LOG(4, "[%s] %s\r\n", kReport, report);
    if (stored != 0) {
        // Not marked: the next start reports it again.
        FW_LOG(5, "user_config_update");
        return;
    }
    j.reported = 1;
    if (fwJournalWrite(&j) != 0) {
        // A mark that cannot be written (a full flash) would have the
        // report said again at every start: the record goes instead.
        perror("update journal");
        if (fwJournalRemove() != 0)
            FW_LOG(4, "[%s] update journal %s neither marked reported nor removed\r\n", kReport, FW_JOURNAL_PATH);
    }
}
