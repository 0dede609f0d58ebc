// Platform latencies, run by hand (see README.md):
//  - user_status_update with 1 and with 4 concurrent writer processes
//  - publish-to-callback between two processes
// Prints p50 and p99 in milliseconds.
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boardroot.h"
#include "platform.h"

namespace {

double nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void report(const char *what, std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    printf("%-44s n=%5zu  p50 %.3f ms  p99 %.3f ms  max %.3f ms\n", what, v.size(), v[v.size() / 2],
           v[(size_t)(v.size() * 0.99)], v.back());
}

// Each writer writes its own leaves of one branch; the latencies of the
// first writer are reported (the others load the lock the same way).
void statusUpdates(int writers, int count, int pauseUs)
{
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return;
    std::vector<pid_t> pids;
    for (int w = 0; w < writers; ++w) {
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<double> lat;
            for (int i = 0; i < count; ++i) {
                char doc[128];
                snprintf(doc, sizeof(doc), "{\"system\":{\"slaveMcu\":{\"module%d\":{\"n%d\":%d}}}}", w, i % 64, i);
                double t0 = nowMs();
                user_status_update(doc);
                lat.push_back(nowMs() - t0);
                if (pauseUs > 0)
                    usleep(pauseUs);
            }
            if (w == 0 && write(pipefd[1], lat.data(), lat.size() * sizeof(double)) < 0)
                _exit(1);
            _exit(0);
        }
        pids.push_back(pid);
    }
    std::vector<double> lat(count);
    size_t got = 0;
    while (got < lat.size() * sizeof(double)) {
        ssize_t n = read(pipefd[0], (char *)lat.data() + got, lat.size() * sizeof(double) - got);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    for (pid_t p : pids)
        waitpid(p, nullptr, 0);
    close(pipefd[0]);
    close(pipefd[1]);
    char what[96];
    snprintf(what, sizeof(what), "user_status_update, %d writer(s), %s", writers,
             pauseUs > 0 ? "1 ms apart" : "back to back");
    report(what, lat);
}

struct Latencies {
    std::vector<double> v;
};

void onEvent(void *context, const char *payload)
{
    double sent = atof(payload);
    static_cast<Latencies *>(context)->v.push_back(nowMs() - sent);
}

void publishToCallback(int count)
{
    eventbus *bus = eventbus_open();
    Latencies lat;
    eventbus_subscribe(bus, "bench", onEvent, &lat);
    pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < count; ++i) {
            char payload[64];
            snprintf(payload, sizeof(payload), "%.6f", nowMs());
            eventbus_publish("bench", payload);
            usleep(2000);
        }
        _exit(0);
    }
    while (lat.v.size() < (size_t)count) {
        struct pollfd p = {eventbus_fileno(bus), POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            break;
        eventbus_on_data_available(bus);
    }
    waitpid(pid, nullptr, 0);
    eventbus_close(bus);
    report("publish to callback, two processes", lat.v);
}

} // namespace

int main(int argc, char **argv)
{
    int count = argc > 1 ? atoi(argv[1]) : 2000;
    char tmpl[] = "/tmp/bench-platform.XXXXXX";
    if (getenv("BOX_ROOT") == nullptr) {
        if (mkdtemp(tmpl) == nullptr)
            return 1;
        setenv("BOX_ROOT", tmpl, 1);
        board_root_reload();
    }
    printf("board root %s\n", board_root());
    // Writers 1 ms apart (4000 updates a second with 4 writers: far more than
    // the box's programs make), then back to back, where 4 busy processes on
    // 2 cores also measure the scheduler preempting a lock holder.
    statusUpdates(1, count, 1000);
    statusUpdates(4, count, 1000);
    statusUpdates(1, count, 0);
    statusUpdates(4, count, 0);
    publishToCallback(count);
    return 0;
}
