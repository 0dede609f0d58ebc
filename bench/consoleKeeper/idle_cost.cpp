// CPU time consoleKeeper uses per minute of supervision with four healthy
// console clients, on the simulated board.
//
//   build/bench/consoleKeeper_idle_cost [SECONDS]   (default 60)
//
// Reports consoleKeeper's own CPU time and, apart, the CPU time of the
// commands it runs and waits for each cycle (the shell, ps and grep of the
// listing; on the simulated board ps is a script around busybox's ps that
// also scopes the listing to the board, so that figure is higher than the
// box's).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "board.h"
#include "platform.h"

namespace {

struct CpuTicks {
    long long self = -1, children = -1; // clock ticks
    long long selfNs = -1;              // from the scheduler, finer
};

CpuTicks cpuOf(int pid)
{
    CpuTicks t;
    std::string stat = sim::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return t;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long long v[20] = {};
    // fields from the 3rd on: state ppid pgrp session tty tpgid flags minflt
    // cminflt majflt cmajflt utime stime cutime cstime
    for (int i = 0; i < 15 && (in >> field); ++i)
        v[i] = atoll(field.c_str());
    t.self = v[11] + v[12];
    t.children = v[13] + v[14];
    std::string sched = sim::readFile("/proc/" + std::to_string(pid) + "/schedstat");
    if (!sched.empty())
        t.selfNs = atoll(sched.c_str());
    return t;
}

int lines(const std::string &path)
{
    std::string text = sim::readFile(path);
    int n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

bool allReady()
{
    for (int m = 1; m <= 4; ++m) {
        char doc[128];
        snprintf(doc, sizeof(doc), "{\"system\":{\"slaveMcu\":{\"module%d\":{\"isReady\":false}}}}", m);
        int flag = 0;
        user_status_query_boolean(doc, &flag);
        if (!flag)
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int seconds = argc > 1 ? atoi(argv[1]) : 60;
    if (seconds < 10) {
        fprintf(stderr, "usage: %s [SECONDS >= 10]\n", argv[0]);
        return 2;
    }
    sim::Board b;
    b.useInThisProcess();
    user_status_update("{\"device\":{\"deviceVersion\":{\"others\":{\"mcu1\":{\"version\":\"1.2.10\"},"
                       "\"mcu2\":{\"version\":\"1.2.10\"},\"mcu3\":{\"version\":\"1.2.10\"},"
                       "\"mcu4\":{\"version\":\"1.2.10\"}}}}}");
    sim::Process keeper = b.start("consoleKeeper", {}, "consoleKeeper");
    printf("waiting for four ready console clients...\n");
    fflush(stdout);
    if (!sim::waitFor(allReady, 60000, 200)) {
        fprintf(stderr, "the clients did not become ready\n");
        return 1;
    }
    sim::sleepMs(500); // let the first cycle's writes finish
    std::string status = b.path("/tmp/platform/status.json");
    std::string before = sim::readFile(status);
    int cyclesBefore = lines(b.path("/sim/log/ps.log"));
    CpuTicks t0 = cpuOf(keeper.pid);
    sim::sleepMs(seconds * 1000);
    CpuTicks t1 = cpuOf(keeper.pid);
    int cycles = lines(b.path("/sim/log/ps.log")) - cyclesBefore;
    int restarts = lines(b.path("/sim/log/telnet_client.log")) - 4;
    long hz = sysconf(_SC_CLK_TCK);
    double perMinute = 60.0 / seconds * 1000.0 / hz;
    printf("consoleKeeper, %d s of supervision, %d cycles, four healthy clients:\n", seconds, cycles);
    if (t0.selfNs >= 0 && t1.selfNs >= 0)
        printf("  own CPU time:                 %.3f ms per minute\n",
               (t1.selfNs - t0.selfNs) / 1e6 * 60.0 / seconds);
    else
        printf("  own CPU time:                 %.1f ms per minute\n", (t1.self - t0.self) * perMinute);
    printf("  waited-for listing commands:  %.1f ms per minute (simulated ps)\n",
           (t1.children - t0.children) * perMinute);
    printf("  client restarts: %d; status store %s\n", restarts,
           sim::readFile(status) == before ? "unchanged" : "CHANGED");
    return 0;
}
