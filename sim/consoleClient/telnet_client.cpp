// Simulated board: the box's console client /mnt/mtd/bin/telnet_client.
//
// The board stub ROOT/mnt/mtd/bin/telnet_client runs this program as
//     telnet_client --as ROOT/mnt/mtd/bin/telnet_client ADDRESS NN
// and it starts itself again with that board path as its argv0, so the
// process list shows "ROOT/mnt/mtd/bin/telnet_client ADDRESS NN" just as the
// box shows "/mnt/mtd/bin/telnet_client ADDRESS NN", and the board's scoped
// killall finds it by its path. It records its start in
// ROOT/sim/log/telnet_client.log as
//     <seconds since the epoch> start pid=<pid> ADDRESS NN
// and then waits, doing nothing, until it is killed.
//
// Board option: while ROOT/sim/console-NN-refuses exists, module NN's
// console refuses the connection: the client records its start, says so on
// its error stream, records its end ("<seconds> refused pid=<pid> ADDRESS
// NN") and exits with status 1 at once.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void record(const char *what, const char *address, const char *number)
{
    const char *root = getenv("BOX_ROOT");
    if (root == nullptr || root[0] == '\0')
        return;
    char path[PATH_MAX];
    if (snprintf(path, sizeof(path), "%s/sim/log/telnet_client.log", root) >= (int)sizeof(path))
        return;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char line[512];
    int n = snprintf(line, sizeof(line), "%lld.%09ld %s pid=%d %s %s\n", (long long)now.tv_sec,
                     now.tv_nsec, what, (int)getpid(), address, number);
    if (n < 0 || n >= (int)sizeof(line))
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, line, (size_t)n) != n) {
    }
    close(fd);
}

static bool consoleRefuses(const char *number)
{
    const char *root = getenv("BOX_ROOT");
    char path[PATH_MAX];
    return root != nullptr && root[0] != '\0' &&
           snprintf(path, sizeof(path), "%s/sim/console-%s-refuses", root, number) < (int)sizeof(path) &&
           access(path, F_OK) == 0;
}

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "--as") == 0) {
        char self[PATH_MAX];
        ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (len <= 0) {
            perror("telnet_client: /proc/self/exe");
            return 127;
        }
        self[len] = '\0';
        char *args[] = {argv[2], argv[3], argv[4], nullptr};
        execv(self, args);
        perror("telnet_client: execv");
        return 127;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: telnet_client ADDRESS NN\n");
        return 2;
    }
    record("start", argv[1], argv[2]);
    if (consoleRefuses(argv[2])) {
        fprintf(stderr, "telnet_client: %s refused the connection\n", argv[1]);
        record("refused", argv[1], argv[2]);
        return 1;
    }
    for (;;)
        pause();
}
