// The I/O side of the module link pass: everything that touches the port,
// the shell or the stores on the sequencer's behalf.
#include "linkIo.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "boardroot.h"
#include "boxtime.h"
#include "platform.h"
#include "reportTranslation.h"
#include "uart_flowctrl.h"

int readBUF(int fd, LinkState *s, LinkActions *a)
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
    linkOnRead(s, data, n < 0 ? -1 : (int)n, a);
    return n < 0 ? -1 : (int)n;
}

void setUartMUX(int channel)
{
    char cmd[256];
    memset(cmd, 0, sizeof(cmd));
    if (snprintf(cmd, sizeof(cmd), "/mnt/mtd/bin/gpio_demo %d >/dev/null  2>&1", channel) >= (int)sizeof(cmd))
        return;
    char mapped[PATH_MAX + 512];
    if (board_shell_command(cmd, mapped, sizeof(mapped)) != 0)
        return;
    fflush(stdout);
    if (system(mapped) != 0) {
        // the selector's result is not used
    }
}

void startConsoleKeeper(void)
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

void cleanExit(int sig)
{
    (void)sig;
}

int performLinkActions(struct uart_port *port, LinkActions *acts, int *exitStatus)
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
        case ACT_SELECT:
            setUartMUX(a->value);
            // Whatever waits in the port now came from the old channel (a
            // module may talk on while the multiplexer settles): it is no
            // part of the next module's reply.
            while (port != nullptr && tcflush(port->fd, TCIFLUSH) != 0 && errno == EINTR) {
            }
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
