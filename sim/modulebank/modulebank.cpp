// The simulated module bank: four KVD modules behind the serial multiplexer,
// on a pseudo-terminal whose slave is linked at ROOT/dev/ttyS10.
//
// The channel selector stub (ROOT/mnt/mtd/bin/gpio_demo) asks the bank to
// switch channels through the FIFO ROOT/sim/modulebank/ctl and waits for a
// line on the FIFO ROOT/sim/modulebank/ack (one selector at a time, as the
// controller runs it); the bank first
// takes in every byte already written (it belongs to the old channel), then
// switches and acknowledges. Only the module on the selected channel hears
// the controller and is heard by it; bytes written while channel 5 (or
// none) is selected are recorded on channel 0 and go nowhere.
//
// See README.md beside this file for the command line, the scenario format
// and the records.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <string>

#include "bank.h"
#include "board.h"
#include "line.h"
#include "records.h"
#include "scenario.h"
#include "summary.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
volatile sig_atomic_t summaryRequested = 0;

void onStop(int)
{
    stopRequested = 1;
}

void onSummary(int)
{
    summaryRequested = 1;
}

int usage()
{
    fprintf(stderr,
            "usage: kvdbank [--root DIR] [--scenario FILE] [--module N=FILE]...\n"
            "  DIR defaults to $BOX_ROOT; see sim/modulebank/README.md\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    Bank b;
    const char *envRoot = getenv("BOX_ROOT");
    b.root = envRoot != nullptr ? envRoot : "";
    defaultModules(b);
    try {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            std::string why;
            if (a == "--root" && i + 1 < argc) {
                b.root = argv[++i];
            } else if (a == "--scenario" && i + 1 < argc) {
                if (!loadScenario(b, argv[++i], why)) {
                    fprintf(stderr, "modulebank: %s\n", why.c_str());
                    return 2;
                }
            } else if (a == "--module" && i + 1 < argc) {
                if (!loadModuleArg(b, argv[++i], why)) {
                    fprintf(stderr, "modulebank: %s\n", why.c_str());
                    return 2;
                }
            } else {
                return usage();
            }
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "modulebank: bad scenario: %s\n", e.what());
        return 2;
    }
    if (b.root.empty() || b.root[0] != '/') {
        fprintf(stderr, "modulebank: no board root (--root or BOX_ROOT)\n");
        return 2;
    }

    std::string dir = b.root + "/sim/modulebank";
    std::string logDir = b.root + "/sim/log";
    mkdir((b.root + "/sim").c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    mkdir(logDir.c_str(), 0755);
    mkdir((b.root + "/dev").c_str(), 0755);
    b.log = fopen((logDir + "/modulebank.log").c_str(), "a");
    b.summaryPath = logDir + "/modulebank-summary.json";

    b.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (b.master < 0 || grantpt(b.master) != 0 || unlockpt(b.master) != 0) {
        perror("modulebank: posix_openpt");
        return 1;
    }
    const char *slaveName = ptsname(b.master);
    if (slaveName == nullptr) {
        perror("modulebank: ptsname");
        return 1;
    }
    std::string slavePath = slaveName;
    // Kept open so the line survives the controller closing it; raw until
    // the controller applies its own settings.
    b.slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (b.slave >= 0) {
        struct termios t;
        if (tcgetattr(b.slave, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(b.slave, TCSANOW, &t);
        }
    }
    std::string ctlPath = dir + "/ctl";
    unlink(ctlPath.c_str());
    if (mkfifo(ctlPath.c_str(), 0600) != 0) {
        perror("modulebank: mkfifo");
        return 1;
    }
    b.ackPath = dir + "/ack";
    unlink(b.ackPath.c_str());
    if (mkfifo(b.ackPath.c_str(), 0600) != 0) {
        perror("modulebank: mkfifo");
        return 1;
    }
    b.ctl = open(ctlPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    b.ackHold = open(b.ackPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (b.ctl < 0 || b.ackHold < 0) {
        perror("modulebank: open ctl");
        return 1;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = onSummary;
    sigaction(SIGUSR1, &sa, nullptr);
    // The three are taken only inside the wait (ppoll), so none is missed
    // between the loop's check and the wait.
    sigset_t taken, waiting;
    sigemptyset(&taken);
    sigaddset(&taken, SIGTERM);
    sigaddset(&taken, SIGINT);
    sigaddset(&taken, SIGUSR1);
    sigprocmask(SIG_BLOCK, &taken, &waiting);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);
    sigdelset(&waiting, SIGUSR1);
    signal(SIGPIPE, SIG_IGN);

    {
        std::ofstream pid(dir + "/pid");
        pid << getpid() << "\n";
    }
    std::string &link = b.link;
    link = b.root + "/dev/ttyS10";
    unlink(link.c_str());
    if (symlink(slavePath.c_str(), link.c_str()) != 0) {
        perror("modulebank: symlink");
        return 1;
    }
    record(b, {{"ev", "ready"}, {"pty", slavePath}});
    for (Module &m : b.modules)
        m.nextChatter = sim::timeOfDay() + m.chatterMs / 1000.0;

    while (!stopRequested) {
        double t = sim::timeOfDay();
        double next = t + 1.0;
        for (const auto &p : b.pending)
            next = std::min(next, p.due);
        for (const Module &m : b.modules)
            if (m.chatterMs > 0)
                next = std::min(next, m.nextChatter);
        if (!b.wire.empty())
            next = std::min(next, b.wire.front().arrives);
        if (!b.switchRequest.empty())
            next = std::min(next, b.switchAt);
        double wait = std::max(0.0, next - t);
        struct timespec timeout = {(time_t)wait, (long)((wait - (double)(time_t)wait) * 1e9)};
        struct pollfd pfds[2] = {{b.master, (short)(POLLIN | (b.outQueue.empty() ? 0 : POLLOUT)), 0},
                                 {b.ctl, POLLIN, 0}};
        int r = ppoll(pfds, 2, &timeout, &waiting);
        if (r < 0 && errno != EINTR)
            break;
        // A switch that fell due while the bank was not running was made
        // then: bytes that waited for the bank meanwhile came after it.
        runSwitch(b);
        if (r > 0 && (pfds[0].revents & POLLIN))
            drainMaster(b);
        if (r > 0 && (pfds[1].revents & POLLIN)) {
            char buf[1024];
            ssize_t n = read(b.ctl, buf, sizeof(buf));
            if (n > 0)
                b.ctlBuf.append(buf, (size_t)n);
            takeRequests(b);
        }
        runSwitch(b);
        runDue(b);
        runChatter(b);
        flushOut(b);
        if (summaryRequested) {
            summaryRequested = 0;
            ++b.summariesAsked;
            writeSummary(b);
        }
    }
    record(b, {{"ev", "stop"}});
    writeSummary(b);
    unlink(link.c_str());
    unlink(ctlPath.c_str());
    unlink(b.ackPath.c_str());
    unlink((dir + "/pid").c_str());
    return 0;
}
