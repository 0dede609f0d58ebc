// The virtual box's console client, installed as /mnt/mtd/bin/telnet_client:
// telnet_client ADDRESS NN records its start in
// /mnt/sim/log/telnet_client.log ("<uptime> start pid=<pid> ADDRESS NN")
// and waits, doing nothing, until it is killed. A program, not a script, so
// that the box's process list shows it as the box shows its own client:
// "/mnt/mtd/bin/telnet_client ADDRESS NN". While the board file
// /mnt/sim/console-NN-refuses exists, module NN's console refuses: the client
// records its start, then its end ("<uptime> refused pid=<pid> ADDRESS NN"),
// and exits with status 1 at once.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void record(const char *what, int argc, char **argv)
{
    struct timespec up;
    clock_gettime(CLOCK_MONOTONIC, &up);
    char line[512];
    int n = snprintf(line, sizeof(line), "%ld.%02ld %s pid=%d %s %s\n", (long)up.tv_sec, up.tv_nsec / 10000000L, what,
                     (int)getpid(), argc > 1 ? argv[1] : "", argc > 2 ? argv[2] : "");
    int fd = open("/mnt/sim/log/telnet_client.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0 && n > 0 && n < (int)sizeof(line)) {
        if (write(fd, line, (size_t)n) != n) {
        }
    }
    if (fd >= 0)
        close(fd);
}

int main(int argc, char **argv)
{
    record("start", argc, argv);
    char refuses[128];
    if (argc > 2 && snprintf(refuses, sizeof(refuses), "/mnt/sim/console-%s-refuses", argv[2]) < (int)sizeof(refuses) &&
        access(refuses, F_OK) == 0) {
        fprintf(stderr, "telnet_client: %s refused the connection\n", argv[1]);
        record("refused", argc, argv);
        return 1;
    }
    for (;;)
        pause();
}
