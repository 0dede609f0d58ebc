// sim_button ROOT EVENT...: the reset-default button of a simulated board.
// EVENT is press@SECONDS or release@SECONDS, the time counted from the
// program's start; events run in the order given. The button line 205 reads
// 0 while pressed and 1 while released. Each event is also recorded in
// ROOT/sim/log/button.log as "<unix time> press|release".
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <string>
#include <vector>

#include "board.h"
#include "sim_gpio.h"

namespace {

void sleepSeconds(double s)
{
    if (s <= 0)
        return;
    struct timespec ts = {(time_t)s, (long)((s - (time_t)s) * 1e9)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

struct Event {
    int pressed;
    double at;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || argv[1][0] != '/') {
        fprintf(stderr, "usage: %s ROOT press@SECONDS|release@SECONDS...\n", argv[0]);
        return 2;
    }
    std::string root = argv[1];
    std::vector<Event> events;
    for (int i = 2; i < argc; ++i) {
        const char *at = strchr(argv[i], '@');
        std::string kind = at ? std::string(argv[i], at - argv[i]) : std::string(argv[i]);
        double t = at ? sim::parseSeconds(at + 1) : 0;
        if ((kind != "press" && kind != "release") || t < 0) {
            fprintf(stderr, "%s: bad event '%s' (press@SECONDS or release@SECONDS)\n", argv[0], argv[i]);
            return 2;
        }
        events.push_back({kind == "press", t});
    }
    double start = sim::monotonicSeconds();
    std::string log = root + "/sim/log/button.log";
    for (const Event &e : events) {
        sleepSeconds(start + e.at - sim::monotonicSeconds());
        if (sim::gpioSetLevel(root, 205, e.pressed ? 0 : 1) != 0) {
            fprintf(stderr, "%s: cannot set line 205 under %s\n", argv[0], root.c_str());
            return 1;
        }
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        if (FILE *f = fopen(log.c_str(), "a")) {
            fprintf(f, "%ld.%06ld %s\n", (long)tv.tv_sec, (long)tv.tv_usec, e.pressed ? "press" : "release");
            fclose(f);
        }
    }
    return 0;
}
