// The process listing of a check cycle, bounded in time.
#include "listing.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "boxtime.h"

namespace {

// The child's side: its own process group, output into the pipe.
[[noreturn]] void execListing(const char *command, int out)
{
    setpgid(0, 0);
    if (dup2(out, STDOUT_FILENO) < 0)
        _exit(127);
    execl("/bin/sh", "sh", "-c", command, (char *)nullptr);
    _exit(127);
}

// Reaps pid before the deadline: 1 with *status, 0 when it still runs then.
int reapBy(pid_t pid, long long deadline, int *status)
{
    for (;;) {
        pid_t got = waitpid(pid, status, WNOHANG);
        if (got == pid)
            return 1;
        if (got < 0 && errno != EINTR)
            return -1;
        if (monotonicMs() >= deadline)
            return 0;
        struct timespec pause = {0, 10000000L};
        nanosleep(&pause, nullptr);
    }
}

} // namespace

int runListing(const char *command, int limitMs, ListingPieceFn onPiece, void *context, int *timedOut)
{
    *timedOut = 0;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0)
        execListing(command, fds[1]);
    setpgid(pid, pid); // also here, so the group exists before any kill
    close(fds[1]);

    long long deadline = monotonicMs() + limitMs;
    char piece[LISTING_READ_MAX];
    int ended = 0; // the output reached its end
    while (!ended) {
        long long left = deadline - monotonicMs();
        if (left <= 0)
            break;
        struct pollfd p = {fds[0], POLLIN, 0};
        int ready = poll(&p, 1, (int)left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        ssize_t got = read(fds[0], piece, sizeof(piece));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            ended = 1;
        else
            onPiece(context, piece, (size_t)got);
    }
    close(fds[0]);

    int status = 0;
    int reaped = ended ? reapBy(pid, deadline, &status) : 0;
    if (reaped == 0) {
        // Not ended in time: the command and everything it started go.
        *timedOut = 1;
        kill(-pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    return reaped == 1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}
