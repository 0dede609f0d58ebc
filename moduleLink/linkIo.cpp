// The I/O side of the module link pass: everything that touches the port,
// the shell or the stores on the sequencer's behalf.
#include "linkIo.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "boardroot.h"
#include "boxtime.h"
#include "linkSelector.h"
#include "platform.h"
#include "reportTranslation.h"
#include "uart_flowctrl.h"

namespace {

// One run of a shell command with SIGINT and SIGQUIT ignored (they stay
// ignored across exec: a Ctrl-C on the console cuts no run short), ended
// with its process group when it is still running after boundMs; in a
// process group of its own when ownGroup. The outcome as linkSelector
// classifies it.
int runShell(const char *command, int ownGroup, int boundMs)
{
    // As system() does: a Ctrl-C or Ctrl-\ while the selector runs does not
    // end this program (SIGINT has its handler already).
    struct sigaction ignore, oldQuit;
    memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGQUIT, &ignore, &oldQuit);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls here.
        if (ownGroup)
            setpgid(0, 0);
        sigaction(SIGINT, &ignore, nullptr);
        sigaction(SIGQUIT, &ignore, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execl("/bin/sh", "sh", "-c", command, (char *)nullptr);
        _exit(127);
    }
    int outcome;
    if (pid < 0) {
        outcome = linkSelectorOutcome(0, 0, 0);
    } else {
        if (ownGroup)
            setpgid(pid, pid); // also here: the group exists before it may be killed
        long long start = monotonicMs();
        int status = 0, hung = 0;
        for (;;) {
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid)
                break;
            if (r < 0 && errno != EINTR) {
                // Reaped already (SIGCHLD ignored, as a parent may leave
                // it): it ended, its status is not known, as before.
                status = 0;
                break;
            }
            if (monotonicMs() - start >= boundMs) {
                hung = 1;
                if (ownGroup)
                    kill(-pid, SIGKILL);
                kill(pid, SIGKILL);
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            // A selector takes a few milliseconds: looked at every 0.5 ms.
            sleepMicroseconds(500);
        }
        outcome = linkSelectorOutcome(1, hung, status);
    }
    sigaction(SIGQUIT, &oldQuit, nullptr);
    return outcome;
}

// The line settles after a switch: what arrives until it has been quiet
// for a while is the old channel's and is dropped.
void settleLine(int fd)
{
    while (tcflush(fd, TCIFLUSH) != 0 && errno == EINTR) {
    }
    long long switched = monotonicMs(), lastByte = switched;
    for (;;) {
        long long now = monotonicMs();
        int left = linkSettleLeftMs((int)(now - switched), (int)(now - lastByte));
        if (left <= 0)
            break;
        struct pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            break; // a port that cannot be watched has nothing to settle
        if (r == 0)
            continue; // quiet: the rule says when that is enough
        char scratch[256];
        ssize_t n = read(fd, scratch, sizeof(scratch));
        if (n > 0)
            lastByte = monotonicMs();
        else if (!(n < 0 && errno == EINTR))
            break; // a port that fails (hung up) has nothing to settle
    }
}

} // namespace

int readBUF(int fd, LinkState *s, LinkActions *a, int *activity)
{
    char data[KVD_RECV_SIZE];
    int want = linkReadSize(s);
    if (want > (int)sizeof(data))
        want = (int)sizeof(data);
    // SIGINT is caught without restart: a read it interrupts is taken up
    // again (the port was reported readable).
    ssize_t n;
    do {
        n = read(fd, data, (size_t)want);
    } while (n < 0 && errno == EINTR);
    *activity = linkOnRead(s, data, n < 0 ? -1 : (int)n, a);
    return n < 0 ? -1 : (int)n;
}

int setUartMUX(int channel)
{
    char cmd[256];
    memset(cmd, 0, sizeof(cmd));
    if (snprintf(cmd, sizeof(cmd), "/mnt/mtd/bin/gpio_demo %d >/dev/null  2>&1", channel) >= (int)sizeof(cmd))
        return SELECTOR_CANNOT_RUN;
    char mapped[PATH_MAX + 512];
    if (board_shell_command(cmd, mapped, sizeof(mapped)) != 0)
        return SELECTOR_CANNOT_RUN;
    int outcome = SELECTOR_DONE;
    for (int run = 1;; ++run) {
        outcome = runShell(mapped, 1, LINK_SELECTOR_BOUND_MS);
        if (!linkSelectorRunAgain(outcome, run))
            break;
    }
    return outcome;
}

void startConsoleKeeper(void)
{
    char cmd[256];
    memset(cmd, 0, sizeof(cmd));
    snprintf(cmd, sizeof(cmd), "%s", "/mnt/mtd/bin/consoleKeeper &");
    char mapped[PATH_MAX + 512];
    // The shell puts consoleKeeper in the background and ends at once; in
    // this program's process group, as it always was.
    if (board_shell_command(cmd, mapped, sizeof(mapped)) == 0)
        runShell(mapped, 0, LINK_SELECTOR_BOUND_MS);
    memset(cmd, 0, sizeof(cmd));
}

// An empty body is enough: a signal caught here does not end the process, it can only interrupt a
// blocking call.
void cleanExit(int sig)
{
    (void)sig;
}

int performLinkActions(struct uart_port *port, LinkState *s, LinkActions *acts, int *exitStatus)
{
    int ended = 0;
    for (int i = 0; i < acts->count; ++i) {
        LinkAction *a = &acts->items[i];
        switch (a->type) {
        case ACT_WRITE:
            // A write that SIGINT interrupts (it is caught without restart)
            // is taken up again, or the command would never reach the
            // module; one that fails otherwise is ignored.
            for (int done = 0; port != nullptr && done < a->len;) {
                ssize_t n = write(port->fd, a->text + done, (size_t)(a->len - done));
                if (n > 0)
                    done += (int)n;
                else if (!(n < 0 && errno == EINTR))
                    break;
            }
            break;
        case ACT_DRAIN:
            // SIGINT is caught without restart: a drain it interrupts is
            // taken up again, the bytes must be out before the switch.
            while (port != nullptr && tcdrain(port->fd) != 0 && errno == EINTR) {
            }
            break;
        case ACT_SELECT: {
            int outcome = setUartMUX(a->value);
            if (outcome != SELECTOR_DONE) {
                // Nothing more of this list: its bytes would reach a module
                // on a channel that is not known to be selected.
                int channel = a->value;
                linkActionsClear(acts);
                linkSelectorFailed(s, channel, outcome, acts);
                return performLinkActions(nullptr, s, acts, exitStatus);
            }
            // Whatever waits in the port now, or comes while the line
            // settles, came from the old channel (a module may talk on
            // while the multiplexer switches): it is no part of the next
            // module's reply.
            if (port != nullptr)
                settleLine(port->fd);
            break;
        }
        case ACT_PRINT:
            fputs(a->text, stdout);
            break;
        case ACT_PUBLISH:
            if (user_status_update(a->text) != 0)
                perror("user_config_update");
            break;
        case ACT_TRANSLATE:
            updateValuetoJSON(a->value, a->text);
            break;
        case ACT_SLEEP_MS:
            fflush(stdout);
            sleepMicroseconds((unsigned long)a->value * 1000UL);
            break;
        case ACT_START_KEEPER:
            startConsoleKeeper();
            break;
        case ACT_LOG:
            if (a->value >= 0 && a->value < LOG_LEVEL_COUNT && __logLevels[a->value].enable)
                __printLog(a->value, "%s", a->text);
            break;
        case ACT_END:
            ended = 1;
            *exitStatus = a->value;
            break;
        }
    }
    linkActionsClear(acts);
    return ended;
}
