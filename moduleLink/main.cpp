// moduleLink: the start-up pass over the four KVD modules. A thin select
// loop around the sequencer of initialKVD: every decision is taken there,
// this file only carries out the actions it returns.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include "boardroot.h"
#include "initialKVD.h"
#include "platform.h"
#include "uart_flowctrl.h"

namespace {

void sleepMs(int ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void startConsoleKeeper()
{
    char cmd[256];
    memset(cmd, 0, sizeof(cmd));
    snprintf(cmd, sizeof(cmd), "%s", "/mnt/mtd/bin/consoleKeeper &");
    char mapped[PATH_MAX + 512];
    if (board_shell_command(cmd, mapped, sizeof(mapped)) == 0) {
        fflush(stdout);
        if (system(mapped) != 0) {
        }
    }
    memset(cmd, 0, sizeof(cmd));
}

// Carries out the actions in order; returns 1 when the pass has ended.
int perform(struct uart_port *port, LinkActions *acts)
{
    int ended = 0;
    for (int i = 0; i < acts->count; ++i) {
        LinkAction *a = &acts->items[i];
        switch (a->type) {
        case ACT_WRITE:
            if (write(port->fd, a->text, (size_t)a->len) < 0) {
                // failed writes are ignored
            }
            break;
        case ACT_SELECT:
            setUartMUX(a->value);
            break;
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
            sleepMs(a->value);
            break;
        case ACT_START_KEEPER:
            startConsoleKeeper();
            break;
        case ACT_END:
            ended = 1;
            break;
        }
    }
    linkActionsClear(acts);
    return ended;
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
    if (port == nullptr) {
        printf("Module link pass abandoned: the serial port cannot be opened.\r\n");
        return 1;
    }
    int fd = uart_fileno2(port);

    linkStart(&state, &acts);
    perform(port, &acts);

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
            if (perform(port, &acts))
                break;
            if (state.sendPending == 1 && FD_ISSET(fd, &wr))
                linkOnWritable(&state, &acts);
        } else {
            linkOnQuietTick(&state, &acts);
        }
        if (perform(port, &acts))
            break;
    }
    uart_close2(port);
    return 0;
}
