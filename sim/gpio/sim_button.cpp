// sim_button ROOT EVENT...: the reset-default button of a simulated board.
// EVENT is KIND@SECONDS, the time counted from the program's start; events
// run in the order given. KIND: press, release (the button line 205 reads 0
// while pressed and 1 while released), and on the GPIO model empty (reads of
// the line return nothing), fail (reads fail with EIO), good (reads work
// again). Each event is also recorded in ROOT/sim/log/button.log as
// "<unix time> KIND".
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
    std::string kind;
    double at;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || argv[1][0] != '/') {
        fprintf(stderr, "usage: %s ROOT press|release|empty|fail|good@SECONDS...\n", argv[0]);
        return 2;
    }
    std::string root = argv[1];
    std::vector<Event> events;
    for (int i = 2; i < argc; ++i) {
        const char *at = strchr(argv[i], '@');
        std::string kind = at ? std::string(argv[i], at - argv[i]) : std::string(argv[i]);
        double t = at ? sim::parseSeconds(at + 1) : 0;
        if ((kind != "press" && kind != "release" && kind != "empty" && kind != "fail" && kind != "good") || t < 0) {
            fprintf(stderr, "%s: bad event '%s' (press, release, empty, fail or good @SECONDS)\n", argv[0], argv[i]);
            return 2;
        }
        events.push_back({kind, t});
    }
    double start = sim::monotonicSeconds();
    std::string log = root + "/sim/log/button.log";
    for (const Event &e : events) {
        sleepSeconds(start + e.at - sim::monotonicSeconds());
        int rc;
        if (e.kind == "press" || e.kind == "release")
            rc = sim::gpioSetLevel(root, 205, e.kind == "press" ? 0 : 1);
        else
            rc = sim::gpioSetReadFault(root, 205, e.kind == "empty" ? -1 : e.kind == "fail" ? EIO : 0);
        if (rc != 0) {
            fprintf(stderr, "%s: cannot %s line 205 under %s%s\n", argv[0], e.kind.c_str(), root.c_str(),
                    e.kind == "press" || e.kind == "release" ? "" : " (read faults need the GPIO model)");
            return 1;
        }
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        if (FILE *f = fopen(log.c_str(), "a")) {
            fprintf(f, "%ld.%06ld %s\n", (long)tv.tv_sec, (long)tv.tv_usec, e.kind.c_str());
            fclose(f);
        }
    }
    return 0;
}
