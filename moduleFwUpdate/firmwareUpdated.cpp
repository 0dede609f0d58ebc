// moduleFwUpdate's update driver.
#include "firmwareUpdated.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "boardroot.h"
#include "boxtime.h"
#include "platform.h"

int curlUpdateFailCount = 0;

namespace {

const char kChanged[] = "firmwareUpdateChanged";
const char kCurl[] = "curlFWUpdate";

// Passes curl's output on to the daemon's standard output as it comes,
// keeping its last bytes (where curl's --write-out line is) as a text, NUL
// bytes kept as spaces. Output that does not end a line (a body cut short)
// is ended, so that the daemon's next line stands on its own.
void relayOutput(int from, char *tail, size_t tailSize)
{
    size_t kept = 0;
    tail[0] = '\0';
    char buf[4096];
    for (;;) {
        ssize_t n = read(from, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        writeFull(1, buf, (size_t)n);
        size_t take = (size_t)n < tailSize - 1 ? (size_t)n : tailSize - 1;
        if (kept + take > tailSize - 1) {
            size_t drop = kept + take - (tailSize - 1);
            memmove(tail, tail + drop, kept - drop);
            kept -= drop;
        }
        // The tail is read as a text: a NUL in the module's answer (an
        // embedded server that sends its string's terminator) must not hide
        // what curl printed after it.
        for (size_t i = 0; i < take; i++) {
            char c = buf[(size_t)n - take + i];
            tail[kept + i] = c != '\0' ? c : ' ';
        }
        kept += take;
        tail[kept] = '\0';
    }
    if (kept > 0 && tail[kept - 1] != '\n')
        writeFull(1, "\n", 1);
}

// Starts curl with the argument list, hands it the configuration on its
// standard input, passes its output on and waits for it.
int runCurlProcess(const struct curlArgs *args, const char *config, long long *sent)
{
    *sent = -1;
    int fds[2], out[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        perror("pipe");
        return -1;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        perror("pipe");
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    // The configuration is small: it waits in the pipe before curl starts.
    size_t len = strlen(config);
    if (writeFull(fds[1], config, len) != (ssize_t)len) {
        close(fds[0]);
        close(fds[1]);
        close(out[0]);
        close(out[1]);
        return -1;
    }
    close(fds[1]);
    fflush(stdout);
    fflush(stderr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        close(fds[0]);
        close(out[0]);
        close(out[1]);
        return -1;
    }
    if (pid == 0) {
        // curl dies with the daemon: an upload the daemon no longer
        // watches is never finished unseen. A daemon that ended before
        // the request took hold is seen as a new parent.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(127);
        if (dup2(fds[0], 0) < 0 || dup2(out[1], 1) < 0)
            _exit(127);
        signal(SIGPIPE, SIG_DFL);
        execv(args->argv[0], args->argv);
        perror("execv");
        _exit(127);
    }
    close(fds[0]);
    close(out[1]);
    char tail[128];
    relayOutput(out[0], tail, sizeof(tail));
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    *sent = curlSentBytes(tail);
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return -1;
}

// The result is a wait status, not an exit code: on Linux a command that exits with 1 gives 256.
// Callers should compare it with 0 alone.
int runShellCommand(const char *command)
{
    char mapped[1024];
    if (board_shell_command(command, mapped, sizeof(mapped)) != 0)
        return -1;
    fflush(stdout);
    return system(mapped);
}

// One request to module m: curl's exit status, or -1 when it cannot run;
// *sent as runCurl gives it.
int runRequest(struct fwUpdateRun *run, enum curlRequestKind kind, int module, long long *sent)
{
    char curlPath[1024], imagePath[1024];
    *sent = -1;
    if (run->config[0] == '\0' || board_path(FW_CURL_PATH, curlPath, sizeof(curlPath)) != 0 ||
        board_path(FW_MODULE_IMAGE_PATH, imagePath, sizeof(imagePath)) != 0 ||
        buildCurlArgs(kind, module, curlPath, imagePath, run->imageBytes, &run->ops.curlLimits, &run->args) != 0)
        return -1;
    return run->ops.runCurl(&run->args, run->config, sent);
}

// Whether the file at the module image's path is still the one the walk
// made (an image stored there since, in place or by rename, is not).
int imageAsWalked(const struct fwUpdateRun *run)
{
    char mapped[1024];
    struct fwPackageIdentity now;
    return board_path(FW_MODULE_IMAGE_PATH, mapped, sizeof(mapped)) == 0 &&
           fwPackageIdentityAt(mapped, &now) == 0 && fwSamePackage(&now, &run->image);
}

// One module's upload, with the image the walk made: 0, or -1 when it
// failed (curl's status, a body not sent whole, an image that is not the
// walk's before or after it).
int uploadTo(struct fwUpdateRun *run, int m)
{
    if (!imageAsWalked(run)) {
        printf("\e[0;32;31m[%s] module image %s changed since the walk: not sent to module %d\e[m\r\n", kCurl,
               FW_MODULE_IMAGE_PATH, m);
        return -1;
    }
    long long sent = -1;
    int failed = runRequest(run, CURL_UPLOAD, m, &sent) != 0;
    if (!failed && sent < run->imageBytes) {
        // A module that answered before it took the body.
        if (sent < 0)
            printf("\e[0;32;31m[%s] module %d: curl did not say how much of the image it sent\e[m\r\n", kCurl, m);
        else
            printf("\e[0;32;31m[%s] module %d: curl sent %lld bytes for an image of %lld bytes\e[m\r\n", kCurl, m,
                   sent, run->imageBytes);
        failed = 1;
    }
    if (!imageAsWalked(run)) {
        printf("\e[0;32;31m[%s] module image %s changed during the upload to module %d\e[m\r\n", kCurl,
               FW_MODULE_IMAGE_PATH, m);
        failed = 1;
    }
    return failed ? -1 : 0;
}

// Reads the module web password into the credentials for curl. 0, or -1
// when the setting is missing, unreadable, empty, too long or unusable.
int loadCredentials(struct fwUpdateRun *run)
{
    char password[128];
    int rc = readModuleWebPassword(password, sizeof(password)) == 0 &&
                     curlCredentialsConfig(password, run->config, sizeof(run->config)) == 0
                 ? 0
                 : -1;
    // The plain password is cleared on success and failure alike; from here on it exists just
    // inside run->config.
    memset(password, 0, sizeof(password));
    if (rc != 0)
        memset(run->config, 0, sizeof(run->config));
    return rc;
}

// Records a step of the update in the journal on the flash; written at
// once when `write` (the start of a step, the end of a phase), otherwise
// with the next write. A record that cannot be kept must not be left to
// say what it said: a failed write removes it (each later write is the
// whole record again); a write the flash did not finish in time ends the
// journal of this update. Said once per update; the update goes on.
void journalStep(struct fwUpdateRun *run, int *step, int state, int write)
{
    if (step != nullptr)
        *step = state;
    if (!write || run->journalOff)
        return;
    int rc = fwJournalWrite(&run->journal);
    if (rc == 0)
        return;
    if (rc == FW_JOURNAL_LATE)
        run->journalOff = 1;
    else if (!run->journalFailed)
        perror("update journal " FW_JOURNAL_PATH);
    int removed = fwJournalRemove() == 0;
    if (run->journalFailed && rc != FW_JOURNAL_LATE)
        return;
    run->journalFailed = 1;
    char what[64];
    snprintf(what, sizeof(what), rc == FW_JOURNAL_LATE ? "not written within %d ms" : "not written",
             FW_JOURNAL_WRITE_MS);
    const char *kept = !removed          ? "its record could not be removed either and may be out of date"
                       : run->journalOff ? "record removed, this update goes on without one"
                                         : "record removed until a write succeeds";
    printf("\e[0;32;31m[%s] update journal %s %s: %s\e[m\n", kChanged, FW_JOURNAL_PATH, what, kept);
    FW_LOG(4, "[%s] update journal %s %s: %s!\r\n", kChanged, FW_JOURNAL_PATH, what, kept);
}

// Whether the package's path still holds the package walked (or nothing:
// it was removed, and the image is the walked package's all the same).
int packageAsWalked(const struct fwWalkResult *walked)
{
    char mapped[1024];
    struct fwPackageIdentity now;
    if (board_path(FW_PACKAGE_PATH, mapped, sizeof(mapped)) != 0)
        return 0;
    if (fwPackageIdentityAt(mapped, &now) != 0)
        return errno == ENOENT;
    return fwSamePackage(&now, &walked->package);
}

// Removes the package after a walk that accepted it, only while the file
// at its path is still the one walked: a package stored since then is the
// next update's and has its own event.
void removeWalkedPackage(struct fwUpdateRun *run, const struct fwWalkResult *walked)
{
    if (!packageAsWalked(walked)) {
        printf("\e[0;32;32m[%s] %s stored again since the walk: kept for its own event\e[m\n", kChanged,
               FW_PACKAGE_PATH);
        return;
    }
    if (run->ops.runShell("rm -Rf " FW_PACKAGE_PATH) != 0)
        printf("\e[0;32;32m[%s] tmp/fw1830.bin remove failed\e[m\n", kChanged);
}

} // namespace

void sleepSeconds(int seconds)
{
    sleepMicroseconds((unsigned long)seconds * 1000000UL);
}

struct fwUpdateOps fwUpdateRealOps(void)
{
    struct fwUpdateOps ops;
    ops.sleepSeconds = sleepSeconds;
    ops.runShell = runShellCommand;
    ops.runCurl = runCurlProcess;
    ops.memoryRoot = nullptr;
    ops.afterWalkChild = nullptr;
    ops.curlLimits = curlDaemonLimits();
    return ops;
}

int formatProgressDocument(int isOn, char *out, size_t outSize)
{
    int n = snprintf(out, outSize, "{\"system\":{\"update\":{\"progressEvent\": {\"isOn\": %s}}}}",
                     isOn ? "true" : "false");
    return n < 0 || (size_t)n >= outSize ? -1 : 0;
}

void curlFWUpdate(struct fwUpdateRun *run)
{
    char line[1024];
    for (int m = 1; m <= KVD_MODULE_COUNT; m++) {
        if (formatCurlCommandLine(CURL_UPLOAD, m, run->imageBytes, &run->ops.curlLimits, line, sizeof(line)) != 0)
            line[0] = '\0';
        printf("\e[1;32m[CURL] [UPDATE] [KVD Module %d]: \r\n%s\e[m\r\n", m, line);
        int *step = &run->journal.upload[m - 1];
        journalStep(run, step, FW_STEP_RUNNING, 1);
        int failed = uploadTo(run, m) != 0;
        if (failed) {
            curlUpdateFailCount++;
            printf("update module %d failed. fail count=%d\r\n", m, curlUpdateFailCount);
        }
        journalStep(run, step, failed ? FW_STEP_FAILED : FW_STEP_DONE, m == KVD_MODULE_COUNT);
    }
    fflush(stdout);
    run->ops.sleepSeconds(2);
    printf("update successful.\r\n");
    for (int m = 1; m <= KVD_MODULE_COUNT; m++) {
        if (formatCurlCommandLine(CURL_REBOOT, m, run->imageBytes, &run->ops.curlLimits, line, sizeof(line)) != 0)
            line[0] = '\0';
        printf("\e[1;32m[CURL] [REBOOT] [KVD Module %d]: \r\n%s\e[m\r\n", m, line);
        int *step = &run->journal.reboot[m - 1];
        journalStep(run, step, FW_STEP_RUNNING, 1);
        long long sent;
        int failed = runRequest(run, CURL_REBOOT, m, &sent) != 0;
        if (failed)
            printf("reboot kvd module %d failed.\r\n", m);
        journalStep(run, step, failed ? FW_STEP_FAILED : FW_STEP_DONE, m == KVD_MODULE_COUNT);
    }
    fflush(stdout);
}

void firmwareUpdateChanged(void *userData, const char *payload)
{
    if (userData != nullptr) {
        fwUpdateHandle((struct fwUpdateRun *)userData, payload);
        return;
    }
    // A record on the stack is enough because fwUpdateHandle finishes the whole update before it
    // returns.
    struct fwUpdateRun run;
    memset(&run, 0, sizeof(run));
    run.ops = fwUpdateRealOps();
    fwUpdateHandle(&run, payload);
}

void fwUpdateHandle(struct fwUpdateRun *run, const char *payload)
{
    if (payload == nullptr)
        return;
    if (run->rebootRequested) {
        // The controller is going down: an update begun now would be cut
        // by the shutdown.
        if (!run->saidNoFurther)
            printf("\e[0;32;32m[%s] controller reboot requested: no further update handled\e[m\n", kChanged);
        run->saidNoFurther = 1;
        fflush(stdout);
        return;
    }
    char cmdStr[256];
    printf("\e[0;32;32m[%s] params=%s\e[m\n", kChanged, payload);
    int isOn = strcmp(payload, FW_PACKAGE_PATH) == 0;
    if (formatProgressDocument(isOn, cmdStr, sizeof(cmdStr)) == 0) {
        printf("\e[0;32;32m[%s] cmdStr=%s\e[m\n", kChanged, cmdStr);
        if (user_status_update(cmdStr) != 0)
            FW_LOG(5, "user_config_update");
    }
    if (!isOn) {
        fflush(stdout);
        return;
    }
    // Every update counts its own failed uploads.
    curlUpdateFailCount = 0;
    printf("\e[0;32;32m[%s] filePath=%s\e[m\n", kChanged, FW_PACKAGE_PATH);

    // Without the password nothing can be installed: the package is kept
    // (with the flag on, as for a rejected package) for a retry once the
    // setting is fixed.
    if (loadCredentials(run) != 0) {
        printf("\e[0;32;31m[%s] module web password setting %s missing or unusable: package not used\e[m\n",
               kChanged, FW_PASSWORD_PATH);
        FW_LOG(4, "[%s] module web password setting %s missing or unusable: package not used!\r\n", kChanged,
               FW_PASSWORD_PATH);
        fflush(stdout);
        return;
    }

    struct fwWalkOptions walkOptions = {run->ops.memoryRoot, run->ops.afterWalkChild, run};
    struct fwWalkResult walked;
    int accepted = fwWalkPackage(FW_PACKAGE_PATH, &walkOptions, &walked);
    fflush(stdout);
    run->ops.sleepSeconds(5);
    if (accepted != 1) {
        memset(run->config, 0, sizeof(run->config));
        printf("\e[0;32;32m[%s] get wrong file.\e[m\n", kChanged);
        fflush(stdout);
        return;
    }
    // A package stored again since the walk (a publisher still writing
    // it, a second upload) is not the one walked: the image may be half
    // of it. Nothing is sent; the package has its own event.
    if (!packageAsWalked(&walked)) {
        memset(run->config, 0, sizeof(run->config));
        printf("\e[0;32;31m[%s] %s stored again since the walk: not used, kept for its own event\e[m\n", kChanged,
               FW_PACKAGE_PATH);
        fflush(stdout);
        return;
    }
    // The record of the accepted update is on the flash before the
    // acceptance is said: a power cut at the line leaves a record.
    run->journalFailed = 0;
    run->journalOff = 0;
    fwJournalStart(&run->journal, walked.totalFileSize);
    journalStep(run, nullptr, 0, 1);
    printf("\e[0;32;32m[%s] get correct file.\e[m\n", kChanged);
    run->image = walked.image;
    run->imageBytes = walked.totoalWiteSize;
    removeWalkedPackage(run, &walked);
    if (walked.totoalWiteSize == 0) {
        // Only the controller's image (or empty module children): the
        // modules keep what they run.
        printf("\e[0;32;32m[%s] module image empty: nothing uploaded, no module reboot request\e[m\n", kChanged);
    } else {
        curlFWUpdate(run);
    }
    memset(run->config, 0, sizeof(run->config));
    if (curlUpdateFailCount > 0) {
        printf("\e[0;32;31m[%s] curl update failed(error count=%d),please wait NUC977 update done...\e[m\n",
               kChanged, curlUpdateFailCount);
        fflush(stdout);
        run->ops.sleepSeconds(70);
    } else {
        fflush(stdout);
        run->ops.sleepSeconds(2);
    }
    printf("\e[0;32;32m[%s] curl update process done.\e[m\n", kChanged);
    run->journal.finished = 1;
    journalStep(run, nullptr, 0, 1);
    printf("\e[0;32;32m[%s] nuc977 now reboot...\e[m\n", kChanged);
    if (run->ops.runShell("reboot") != 0)
        printf("\e[0;32;32m[%s] nuc977 reboot failed\e[m\n", kChanged);
    else
        run->rebootRequested = 1;
    fflush(stdout);
}
