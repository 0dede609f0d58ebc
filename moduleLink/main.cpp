// moduleLink: the start-up pass over the four KVD modules. A thin select
// loop around the sequencer of initialKVD: every decision is taken there,
// this file only feeds it events and has linkIo carry out its actions.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>

#include "boardroot.h"
#include "boxtime.h"
#include "initialKVD.h"
#include "linkIo.h"
#include "linkWait.h"
#include "uart_flowctrl.h"

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    setvbuf(stdout, nullptr, _IOLBF, 0);

    static LinkState state;
    static LinkActions acts;
    linkInit(&state);
    linkActionsClear(&acts);

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = cleanExit;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGINT, &sa, nullptr) != 0)
        fprintf(stderr, "Error setting signal handler %d", SIGINT);

    char device[PATH_MAX];
    struct uart_port *port = nullptr;
    if (board_path("/dev/ttyS10", device, sizeof(device)) == 0)
        port = uart_open2(device, 115200, 8, 1, 0, 0);
    int status = 0;
    if (port == nullptr) {
        linkNoPort(&state, &acts);
        performLinkActions(nullptr, &state, &acts, &status);
        return status;
    }
    int fd = uart_fileno2(port);

    linkStart(&state, &acts);
    if (performLinkActions(port, &state, &acts, &status)) {
        uart_close2(port); // the first selection failed
        return status;
    }

    for (;;) {
        fd_set rd, wr;
        int ready = 0;
        long long waitStart = monotonicMs();
        int elapsed = 0, readCount = 0, activity = 0, sent = 0, ended = 0;
        // One wait of the tick; one that a signal cut short, or whose read
        // brought only bytes that are no activity (NULs), is taken up again
        // for the rest of it.
        for (int left = LINK_TICK_MS; left > 0;) {
            FD_ZERO(&rd);
            FD_ZERO(&wr);
            FD_SET(fd, &rd);
            if (state.sendPending == 1)
                FD_SET(fd, &wr);
            struct timeval tv = {left / 1000, (left % 1000) * 1000};
            ready = select(fd + 1, &rd, &wr, nullptr, &tv);
            int interrupted = ready < 0 && errno == EINTR;
            long long waited = monotonicMs() - waitStart;
            elapsed = waited > INT_MAX ? INT_MAX : (int)waited;
            left = linkWaitLeftMs(interrupted, elapsed);
            if (left > 0 || ready <= 0 || !FD_ISSET(fd, &rd))
                continue;
            // A read that fails (a port hung up keeps reporting readable)
            // brings nothing, one of NULs alone brings no reply: no
            // activity.
            readCount = readBUF(fd, &state, &acts, &activity);
            if (performLinkActions(port, &state, &acts, &status)) {
                ended = 1;
                break;
            }
            int writable = state.sendPending == 1 && FD_ISSET(fd, &wr);
            left = linkWaitOnMs(readCount, activity, writable, elapsed);
        }
        if (ended)
            break;
        if (ready > 0 && state.sendPending == 1 && FD_ISSET(fd, &wr)) {
            // The awaited reply's time starts once the commands are
            // written: the selector's run before them is not counted.
            linkOnWritable(&state, &acts);
            if (performLinkActions(port, &state, &acts, &status))
                break;
            sent = 1;
        }
        LinkWaitJudgement j = linkJudgeWait(readCount > 0 ? activity : readCount, sent, elapsed);
        if (j.verdict == WAIT_BUSY) {
            linkOnBusy(&state, j.ms, &acts);
        } else if (j.verdict == WAIT_QUIET) {
            sleepUntilMs(waitStart + elapsed + j.ms);
            linkOnQuietTick(&state, &acts);
        }
        if (performLinkActions(port, &state, &acts, &status))
            break;
    }
    uart_close2(port);
    return status;
}
