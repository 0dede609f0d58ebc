// sim_led_recorder ROOT [OUTFILE] [PERIOD_MS]: samples the front LED line 202
// of a simulated board every PERIOD_MS (default 2) and appends one line per
// change, "<unix time> lit" or "<unix time> dark", to OUTFILE (default
// ROOT/sim/log/led.log). The first line gives the level found at start.
// Runs until SIGTERM or SIGINT.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "sim_gpio.h"

namespace {

volatile sig_atomic_t stopping = 0;

void onSignal(int)
{
    stopping = 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 4 || argv[1][0] != '/') {
        fprintf(stderr, "usage: %s ROOT [OUTFILE] [PERIOD_MS]\n", argv[0]);
        return 2;
    }
    std::string root = argv[1];
    std::string out = argc > 2 ? argv[2] : root + "/sim/log/led.log";
    int periodMs = argc > 3 ? atoi(argv[3]) : 2;
    if (periodMs < 1 || periodMs > 1000) {
        fprintf(stderr, "%s: PERIOD_MS must be 1 to 1000\n", argv[0]);
        return 2;
    }
    FILE *f = fopen(out.c_str(), "a");
    if (f == nullptr) {
        perror(out.c_str());
        return 1;
    }
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    int last = -1;
    while (!stopping) {
        // A value file caught between truncation and write reads as no
        // level and is skipped.
        int level = sim::gpioReadLevel(root, 202);
        if (level >= 0 && (last < 0 || (level != 0) != last)) {
            struct timeval tv;
            gettimeofday(&tv, nullptr);
            fprintf(f, "%ld.%06ld %s\n", (long)tv.tv_sec, (long)tv.tv_usec, level ? "lit" : "dark");
            fflush(f);
            last = level != 0;
        }
        struct timespec ts = {0, periodMs * 1000000L};
        nanosleep(&ts, nullptr);
    }
    fclose(f);
    return 0;
}
