// vbox-lines TTY [READY_FD]: the board's lines outside the virtual box's
// controller, run in the guest. Once it reports every change (its hello and
// the lines' first states said, the trace events on), it writes "ready" to
// READY_FD and closes it: the start-up waits for that before the box's
// programs run, as a board's multiplexer is there before its controller.
// On TTY (a UART wired to the host):
//   out: "hello T"                  once, at start
//        "led T lit|dark"           the front LED line 202, at start and at
//                                   every change
//        "line T N LEVEL in|out"    the board's other lines (LED 203, PHY
//                                   and switch resets 40 and 41, the button
//                                   205, the reset control 231, the
//                                   multiplexer's select lines 96-98 and
//                                   enable 99), at start and at every change
//                                   of level or direction
//        "set LINE LEVEL T"         after each level set
//   in:  "LINE LEVEL"               sets the level the outside world puts on
//                                   an input line (the button on 205: 0 =
//                                   pressed; a pull-up: 1)
//        "mux CH"                   the multiplexer took channel CH: written
//                                   to /run/vbox-mux, where the channel
//                                   selector (gpio_demo) waits for it
// T is the guest's monotonic clock in seconds.
//
// Event-driven: the kernel reports every level set and direction change of
// a GPIO line as a trace event (gpio:gpio_value, gpio:gpio_direction); this
// reads them, stamped with the monotonic clock, from trace_pipe of a trace
// instance of its own (the top-level buffer stays free for measurements),
// filtered to the lines above and to level sets (a read of a line is no
// event). It polls nothing: both threads block until something happens.
// Input levels (an input keeps its last level on gpio-mockup until the
// outside level changes) come from gpio-mockup's debugfs files.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "gpiotrace.h"

namespace {

const char *const INSTANCE = "/sys/kernel/debug/tracing/instances/vboxlines";
const char *const MUX_FIFO = "/run/vbox-mux";
const int LINES[] = {202, 203, 40, 41, 205, 231, 96, 97, 98, 99};
const int LINE_COUNT = (int)(sizeof(LINES) / sizeof(LINES[0]));

int tty = -1;
int muxFifo = -1;
pthread_mutex_t sayLock = PTHREAD_MUTEX_INITIALIZER;
// The lines' levels and directions as last reported (trace thread only,
// and the main thread after a level set, under sayLock).
int level[LINE_COUNT];
int output[LINE_COUNT];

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

bool writeText(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text, strlen(text)) == (ssize_t)strlen(text);
    close(fd);
    return ok;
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

int lineLevel(int line)
{
    char path[512];
    return linePath(line, path, sizeof(path)) == 0 ? readNumber(path) : -1;
}

int lineIsOutput(int line)
{
    char path[128], dir[8] = {0};
    snprintf(path, sizeof(path), "/sys/class/gpio/gpio%d/direction", line);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0; // not exported: gpio-mockup's lines start as inputs
    ssize_t n = read(fd, dir, sizeof(dir) - 1);
    close(fd);
    return n > 0 && strncmp(dir, "out", 3) == 0;
}

void say(const char *text)
{
    size_t len = strlen(text);
    while (len > 0) {
        ssize_t n = write(tty, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        len -= (size_t)n;
    }
}

int indexOf(int line)
{
    for (int i = 0; i < LINE_COUNT; ++i)
        if (LINES[i] == line)
            return i;
    return -1;
}

// Reports line i's state when it changed (sayLock held).
void report(int i, double t, int newLevel, int newOutput)
{
    if (newLevel < 0 || (newLevel == level[i] && newOutput == output[i]))
        return;
    char text[128];
    if (LINES[i] == 202 && newLevel != level[i]) {
        snprintf(text, sizeof(text), "led %.6f %s\n", t, newLevel ? "lit" : "dark");
        say(text);
    }
    level[i] = newLevel;
    output[i] = newOutput;
    if (LINES[i] != 202) {
        snprintf(text, sizeof(text), "line %.6f %d %d %s\n", t, LINES[i], newLevel, newOutput ? "out" : "in");
        say(text);
    }
}

void setLevel(const char *request)
{
    int line = -1, value = -1;
    char reply[512], path[512];
    if (sscanf(request, "%d %d", &line, &value) != 2 || (value != 0 && value != 1) ||
        linePath(line, path, sizeof(path)) != 0) {
        snprintf(reply, sizeof(reply), "error %s\n", request);
        pthread_mutex_lock(&sayLock);
        say(reply);
        pthread_mutex_unlock(&sayLock);
        return;
    }
    bool ok = writeText(path, value ? "1" : "0");
    pthread_mutex_lock(&sayLock);
    snprintf(reply, sizeof(reply), ok ? "set %d %d %.6f\n" : "error %d %d %.6f\n", line, value, now());
    say(reply);
    // An input now reads the new level: no trace event says so.
    int i = indexOf(line);
    if (ok && i >= 0)
        report(i, now(), readNumber(path), output[i]);
    pthread_mutex_unlock(&sayLock);
}

bool setUpTracing()
{
    char path[256], filter[512];
    mkdir(INSTANCE, 0755); // a trace instance: may exist from an earlier start
    std::string lines;
    for (int i = 0; i < LINE_COUNT; ++i) {
        char one[32];
        snprintf(one, sizeof(one), "%sgpio == %d", i ? " || " : "", LINES[i]);
        lines += one;
    }
    struct {
        const char *file;
        std::string text;
    } steps[] = {
        {"tracing_on", "0"},
        {"buffer_size_kb", "16"},
        {"trace_clock", "mono"},
        {"events/gpio/gpio_value/filter", "get == 0 && (" + lines + ")"},
        {"events/gpio/gpio_direction/filter", lines},
        {"events/gpio/gpio_value/enable", "1"},
        {"events/gpio/gpio_direction/enable", "1"},
        {"tracing_on", "1"},
    };
    for (auto &s : steps) {
        snprintf(path, sizeof(path), "%s/%s", INSTANCE, s.file);
        snprintf(filter, sizeof(filter), "%s", s.text.c_str());
        if (!writeText(path, filter)) {
            fprintf(stderr, "vbox-lines: cannot write %s: %s\n", path, strerror(errno));
            return false;
        }
    }
    return true;
}

void *traceThread(void *)
{
    char path[256];
    snprintf(path, sizeof(path), "%s/trace_pipe", INSTANCE);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "vbox-lines: %s: %s\n", path, strerror(errno));
        return nullptr;
    }
    char buf[4096];
    size_t have = 0;
    for (;;) {
        ssize_t n = read(fd, buf + have, sizeof(buf) - 1 - have); // blocks until an event
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += (size_t)n;
        buf[have] = '\0';
        char *start = buf, *nl;
        while ((nl = strchr(start, '\n')) != nullptr) {
            *nl = '\0';
            sim::GpioTrace t = sim::parseGpioTrace(start);
            int i = t.kind == sim::GpioTrace::None ? -1 : indexOf(t.line);
            if (i >= 0) {
                pthread_mutex_lock(&sayLock);
                if (t.kind == sim::GpioTrace::Value)
                    report(i, t.time, t.value, output[i]);
                else if (t.output == 1)
                    report(i, t.time, level[i], 1); // the level comes with its own event
                else
                    report(i, t.time, lineLevel(t.line), 0);
                pthread_mutex_unlock(&sayLock);
            }
            start = nl + 1;
        }
        have = strlen(start);
        memmove(buf, start, have);
        if (have == sizeof(buf) - 1)
            have = 0;
    }
    close(fd);
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: vbox-lines TTY [READY_FD]\n");
        return 2;
    }
    int readyFd = argc == 3 ? atoi(argv[2]) : -1;
    if (readyFd > 2)
        fcntl(readyFd, F_SETFD, FD_CLOEXEC);
    tty = open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        perror(argv[1]);
        return 1;
    }
    struct termios t;
    if (tcgetattr(tty, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(tty, TCSANOW, &t);
    }
    if (!setUpTracing())
        return 1;
    // The selector's wait: held open for reading and writing, so that
    // neither side's open ever blocks.
    mkdir("/run", 0755);
    unlink(MUX_FIFO);
    if (mkfifo(MUX_FIFO, 0600) == 0)
        muxFifo = open(MUX_FIFO, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    char text[128];
    pthread_mutex_lock(&sayLock);
    snprintf(text, sizeof(text), "hello %.6f\n", now());
    say(text);
    for (int i = 0; i < LINE_COUNT; ++i) {
        level[i] = output[i] = -1;
        report(i, now(), lineLevel(LINES[i]), lineIsOutput(LINES[i]));
    }
    pthread_mutex_unlock(&sayLock);
    pthread_t reader;
    if (pthread_create(&reader, nullptr, traceThread, nullptr) != 0) {
        fprintf(stderr, "vbox-lines: no trace thread\n");
        return 1;
    }
    // Events from here on wait in the trace buffer until the thread reads them.
    if (readyFd > 2) {
        if (write(readyFd, "ready\n", 6) != 6)
            fprintf(stderr, "vbox-lines: cannot say ready: %s\n", strerror(errno));
        close(readyFd);
    }
    char in[256];
    size_t have = 0;
    for (;;) {
        struct pollfd p = {tty, POLLIN, 0};
        if (poll(&p, 1, -1) <= 0 || !(p.revents & POLLIN))
            continue;
        ssize_t n = read(tty, in + have, sizeof(in) - 1 - have);
        if (n > 0)
            have += (size_t)n;
        char *nl;
        in[have] = '\0';
        while ((nl = strchr(in, '\n')) != nullptr) {
            *nl = '\0';
            int ch = -1;
            if (sscanf(in, "mux %d", &ch) == 1) {
                snprintf(text, sizeof(text), "%d\n", ch);
                if (muxFifo >= 0 && write(muxFifo, text, strlen(text)) < 0) {
                }
            } else {
                setLevel(in);
            }
            size_t used = (size_t)(nl + 1 - in);
            memmove(in, nl + 1, have - used);
            have -= used;
            in[have] = '\0';
        }
        if (have == sizeof(in) - 1)
            have = 0;
    }
}
