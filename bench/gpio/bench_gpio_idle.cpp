// Idle cost of the two GPIO daemons: CPU time (user + system) that
// ledIndicator spends with no event and resetButton spends sampling an
// untouched button, scaled to one minute.
//   bench_gpio_idle [SECONDS]   (default 60)
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "board.h"
#include "sim_gpio.h"

namespace {

// utime + stime of a process, in seconds; -1 when it cannot be read.
double cpuSeconds(pid_t pid)
{
    std::string stat = sim::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Fields after the command name: state is field 3; utime 14, stime 15.
    unsigned long utime = 0, stime = 0;
    if (sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
               &stime) != 2)
        return -1;
    return (double)(utime + stime) / sysconf(_SC_CLK_TCK);
}

} // namespace

int main(int argc, char **argv)
{
    int seconds = argc > 1 ? atoi(argv[1]) : 60;
    if (seconds < 1) {
        fprintf(stderr, "usage: %s [SECONDS]\n", argv[0]);
        return 2;
    }
    sim::Board board;
    if (sim::gpioCreateTree(board.root()) != 0)
        return 1;
    sim::Process led = board.start("ledIndicator", {}, "ledIndicator");
    sim::Process button = board.start("resetButton", {"DEFAULT", "x"}, "resetButton");
    sim::sleepMs(1000); // start-up not counted
    double led0 = cpuSeconds(led.pid), button0 = cpuSeconds(button.pid);
    sim::sleepMs(seconds * 1000);
    double led1 = cpuSeconds(led.pid), button1 = cpuSeconds(button.pid);
    if (led0 < 0 || led1 < 0 || button0 < 0 || button1 < 0) {
        fprintf(stderr, "a daemon ended early\n");
        return 1;
    }
    double scale = 60.0 / seconds;
    printf("measured over %d s\n", seconds);
    printf("ledIndicator idle:              %.0f ms CPU per minute (%.3f %% of one core)\n",
           (led1 - led0) * 1000 * scale, (led1 - led0) * 100 / seconds);
    printf("resetButton sampling, untouched: %.0f ms CPU per minute (%.3f %% of one core)\n",
           (button1 - button0) * 1000 * scale, (button1 - button0) * 100 / seconds);
    board.stop(led);
    board.stop(button);
    board.wait(led, 5000);
    board.wait(button, 5000);
    return 0;
}
