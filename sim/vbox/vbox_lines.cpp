// vbox-lines TTY: the board's lines outside the virtual box's controller,
// run in the guest. On TTY (a UART wired to the host):
//   out: "hello T"              once, at start
//        "led T lit|dark"       the front LED line 202 at start and at every
//                               change (sampled every 5 ms)
//        "line T N LEVEL"       the board's other lines (LED 203, PHY and
//                               switch resets 40 and 41, the button 205, the
//                               reset control 231) at start and at every
//                               change (sampled every 50 ms)
//        "set LINE LEVEL T"     after each level set
//   in:  "LINE LEVEL"           sets the level the outside world puts on an
//                               input line (the button on 205: 0 = pressed)
// T is the guest's monotonic clock in seconds. The levels go through
// gpio-mockup's debugfs files, which show a driven output's level and set
// what an input reads.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int readNumber(const char *path)
{
    char buf[32] = {0};
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    return n > 0 ? atoi(buf) : -1;
}

// The debugfs file of a line: the chip whose base..base+ngpio holds it,
// named after the chip's device.
int linePath(int line, char *out, size_t outSize)
{
    DIR *d = opendir("/sys/class/gpio");
    if (d == nullptr)
        return -1;
    int rc = -1;
    while (struct dirent *e = readdir(d)) {
        if (strncmp(e->d_name, "gpiochip", 8) != 0)
            continue;
        char path[512];
        snprintf(path, sizeof(path), "/sys/class/gpio/%s/base", e->d_name);
        int base = readNumber(path);
        snprintf(path, sizeof(path), "/sys/class/gpio/%s/ngpio", e->d_name);
        int count = readNumber(path);
        if (base < 0 || line < base || line >= base + count)
            continue;
        snprintf(path, sizeof(path), "/sys/class/gpio/%s/device", e->d_name);
        DIR *dev = opendir(path);
        if (dev == nullptr)
            break;
        while (struct dirent *c = readdir(dev)) {
            if (strncmp(c->d_name, "gpiochip", 8) == 0) {
                snprintf(out, outSize, "/sys/kernel/debug/gpio-mockup/%s/%d", c->d_name, line - base);
                rc = 0;
            }
        }
        closedir(dev);
        break;
    }
    closedir(d);
    return rc;
}

void say(int fd, const char *text)
{
    size_t len = strlen(text);
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        len -= (size_t)n;
    }
}

void setLevel(int fd, const char *request)
{
    int line = -1, level = -1;
    char reply[512], path[512];
    if (sscanf(request, "%d %d", &line, &level) != 2 || (level != 0 && level != 1) ||
        linePath(line, path, sizeof(path)) != 0) {
        snprintf(reply, sizeof(reply), "error %s\n", request);
        say(fd, reply);
        return;
    }
    int f = open(path, O_WRONLY | O_CLOEXEC);
    bool ok = f >= 0 && write(f, level ? "1" : "0", 1) == 1;
    if (f >= 0)
        close(f);
    snprintf(reply, sizeof(reply), ok ? "set %d %d %.6f\n" : "error %d %d %.6f\n", line, level, now());
    say(fd, reply);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: vbox-lines TTY\n");
        return 2;
    }
    int fd = open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    struct termios t;
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    char led[512];
    if (linePath(202, led, sizeof(led)) != 0) {
        fprintf(stderr, "vbox-lines: no line 202\n");
        return 1;
    }
    const int others[] = {203, 40, 41, 205, 231};
    const int otherCount = (int)(sizeof(others) / sizeof(others[0]));
    char otherPath[otherCount][512];
    int otherLast[otherCount];
    for (int i = 0; i < otherCount; ++i) {
        otherLast[i] = -1;
        if (linePath(others[i], otherPath[i], sizeof(otherPath[i])) != 0)
            otherPath[i][0] = '\0';
    }
    char text[128];
    snprintf(text, sizeof(text), "hello %.6f\n", now());
    say(fd, text);
    int last = -1;
    char in[256];
    size_t have = 0;
    for (unsigned turn = 0;; ++turn) {
        if (turn % 10 == 0) {
            for (int i = 0; i < otherCount; ++i) {
                int level = otherPath[i][0] != '\0' ? readNumber(otherPath[i]) : -1;
                if (level >= 0 && level != otherLast[i]) {
                    snprintf(text, sizeof(text), "line %.6f %d %d\n", now(), others[i], level);
                    say(fd, text);
                    otherLast[i] = level;
                }
            }
        }
        int level = readNumber(led);
        if (level >= 0 && level != last) {
            snprintf(text, sizeof(text), "led %.6f %s\n", now(), level ? "lit" : "dark");
            say(fd, text);
            last = level;
        }
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5) > 0 && (p.revents & POLLIN)) {
            ssize_t n = read(fd, in + have, sizeof(in) - 1 - have);
            if (n > 0)
                have += (size_t)n;
            char *nl;
            in[have] = '\0';
            while ((nl = strchr(in, '\n')) != nullptr) {
                *nl = '\0';
                setLevel(fd, in);
                size_t used = (size_t)(nl + 1 - in);
                memmove(in, nl + 1, have - used);
                have -= used;
                in[have] = '\0';
            }
            if (have == sizeof(in) - 1)
                have = 0;
        }
    }
}
