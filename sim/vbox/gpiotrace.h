// The kernel's GPIO trace events as trace_pipe shows them, one per line:
//   "  ledIndicator-97  [000] .....  123.456789: gpio_value: 202 set 1"
//   "  phyReset-120     [000] .....  130.000001: gpio_direction: 40 in (0)"
// (with trace_clock "mono" the time is CLOCK_MONOTONIC). Header-only: the
// guest's line reporter (vbox_lines.cpp, cross-built) and the host's tests
// share it.
#ifndef SIM_GPIOTRACE_H
#define SIM_GPIOTRACE_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace sim {

struct GpioTrace {
    enum Kind { None, Value, Direction } kind = None;
    double time = 0;
    int line = -1;
    int value = -1;  // Value: the level set (reads are not reported)
    int output = -1; // Direction: 1 out, 0 in
};

inline GpioTrace parseGpioTrace(const char *text)
{
    GpioTrace t;
    const char *ev = strstr(text, ": gpio_value: ");
    bool value = ev != nullptr;
    if (ev == nullptr)
        ev = strstr(text, ": gpio_direction: ");
    if (ev == nullptr)
        return t;
    // The time is the last word before the event's name.
    const char *start = ev;
    while (start > text && start[-1] != ' ')
        --start;
    char *end = nullptr;
    double time = strtod(start, &end);
    if (end != ev)
        return t;
    unsigned line = 0;
    char word[8] = {0};
    int level = -1, err = 0;
    if (value) {
        if (sscanf(ev, ": gpio_value: %u %7s %d", &line, word, &level) != 3 || strcmp(word, "set") != 0 ||
            (level != 0 && level != 1))
            return t;
        t.kind = GpioTrace::Value;
        t.value = level;
    } else {
        if (sscanf(ev, ": gpio_direction: %u %7s (%d)", &line, word, &err) != 3 || err != 0 ||
            (strcmp(word, "in") != 0 && strcmp(word, "out") != 0))
            return t;
        t.kind = GpioTrace::Direction;
        t.output = strcmp(word, "out") == 0;
    }
    t.time = time;
    t.line = (int)line;
    return t;
}

} // namespace sim

#endif
