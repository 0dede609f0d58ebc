// sim_init INITTAB PASS
//
// The box's init on the simulated board: runs the `once` lines of an inittab,
// then starts each `respawn` line in the file's order, and starts it again
// whenever it ends, however it ends, no sooner than 1 s after its previous
// start (busybox init's pace: it sleeps a second between its rounds). A line
// runs through /bin/sh ("exec LINE"), its box paths taken under the board
// root (BOX_ROOT, from the environment, which every line inherits). Other
// actions (sysinit, wait, shutdown, ...) are not played.
//
// Output of each line: ROOT/sim/log/NAME-PASS.out and .err, appended (every
// start adds to them); consoleKeeper's in moduleLink's, as for the one
// moduleLink starts (the boards keep one rule). Every start and end is recorded in
// ROOT/sim/log/init.log: "<unix time> start NAME PID" and
// "<unix time> end NAME PID STATUS" (the exit status, or 128 + the signal).
// SIGTERM or SIGINT ends it; what it started ends with it (SIGKILL), as the
// box's programs end with the box.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board.h"
#include "boardroot.h"
#include "inittab.h"

namespace {

volatile sig_atomic_t ending = 0;

void onEnd(int)
{
    ending = 1;
}

struct Line {
    sim::InitEntry entry;
    bool respawn = true;
    bool done = false; // a once line that has run
    pid_t pid = -1;
    double startedAt = -1e9;
};

std::string logDir()
{
    return std::string(board_root()) + "/sim/log";
}

void record(const std::string &text)
{
    char stamp[64];
    snprintf(stamp, sizeof(stamp), "%.3f ", sim::timeOfDay());
    int fd = open((logDir() + "/init.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string line = stamp + text + "\n";
    (void)!write(fd, line.data(), line.size());
    close(fd);
}

pid_t startLine(const Line &l, const std::string &pass)
{
    char mapped[4096];
    if (board_shell_command(l.entry.process.c_str(), mapped, sizeof(mapped)) != 0) {
        fprintf(stderr, "sim_init: cannot map \"%s\"\n", l.entry.process.c_str());
        return -1;
    }
    std::string command = std::string("exec ") + mapped;
    std::string out = logDir() + "/" + (l.entry.name == "consoleKeeper" ? "moduleLink" : l.entry.name) + "-" + pass;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int o = open((out + ".out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        int e = open((out + ".err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        execl("/bin/sh", "sh", "-c", command.c_str(), (char *)nullptr);
        _exit(127);
    }
    return pid;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: sim_init INITTAB PASS\n");
        return 2;
    }
    std::string bad;
    std::vector<Line> lines;
    // As init: the once lines first, then the respawn lines, each in order.
    std::vector<sim::InitEntry> entries = sim::parseInittab(sim::readFile(argv[1]), &bad);
    for (const char *action : {"once", "respawn"})
        for (const sim::InitEntry &e : entries)
            if (e.action == action) {
                Line l;
                l.entry = e;
                l.respawn = e.action == "respawn";
                lines.push_back(l);
            }
    if (!bad.empty())
        fprintf(stderr, "sim_init: lines of %s taken for nothing:\n%s", argv[1], bad.c_str());
    if (lines.empty()) {
        fprintf(stderr, "sim_init: no once or respawn line in %s\n", argv[1]);
        return 1;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onEnd;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    std::string pass = argv[2];
    while (!ending) {
        int status = 0;
        pid_t ended;
        while ((ended = waitpid(-1, &status, WNOHANG)) > 0) {
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            for (Line &l : lines)
                if (l.pid == ended) {
                    record("end " + l.entry.name + " " + std::to_string(ended) + " " + std::to_string(code));
                    l.pid = -1;
                    l.done = !l.respawn;
                }
        }
        double now = sim::monotonicSeconds();
        for (Line &l : lines)
            if (l.pid <= 0 && !l.done && now - l.startedAt >= 1.0) {
                l.startedAt = now;
                l.pid = startLine(l, pass);
                if (l.pid > 0)
                    record("start " + l.entry.name + " " + std::to_string(l.pid));
            }
        sim::sleepMs(20);
    }
    // Each line in a process group of its own: what it started ends too.
    for (Line &l : lines)
        if (l.pid > 0) {
            kill(-l.pid, SIGKILL);
            waitpid(l.pid, nullptr, 0); // reaped: nothing of it is left as a zombie
        }
    return 0;
}
