// moduleLink: the start-up pass over the four KVD modules. A thin select
// loop around the sequencer of initialKVD: every decision is taken there,
// this file only feeds it events and has linkIo carry out its actions.
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>

#include "boardroot.h"
#include "initialKVD.h"
#include "linkIo.h"
#include "uart_flowctrl.h"

namespace {

long long monotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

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
        performLinkActions(nullptr, &acts, &status);
        return status;
    }
    int fd = uart_fileno2(port);

    linkStart(&state, &acts);
    performLinkActions(port, &acts, &status);

    long long passEnd = monotonicMs(); // end of the previous wait's handling
    for (;;) {
        fd_set rd, wr;
        FD_ZERO(&rd);
        FD_ZERO(&wr);
        FD_SET(fd, &rd);
        if (state.sendPending == 1)
            FD_SET(fd, &wr);
        struct timeval tv = {0, 200000};
        int ready = select(fd + 1, &rd, &wr, nullptr, &tv);
        if (ready > 0) {
            if (FD_ISSET(fd, &rd))
                readBUF(fd, &state, &acts);
            if (performLinkActions(port, &acts, &status))
                break;
            if (state.sendPending == 1 && FD_ISSET(fd, &wr))
                linkOnWritable(&state, &acts);
            if (performLinkActions(port, &acts, &status))
                break;
            long long elapsed = monotonicMs() - passEnd;
            linkOnBusy(&state, elapsed > 60000 ? 60000 : (int)elapsed, &acts);
        } else {
            linkOnQuietTick(&state, &acts);
        }
        if (performLinkActions(port, &acts, &status))
            break;
        passEnd = monotonicMs();
    }
    uart_close2(port);
    return status;
}
