// The reset button's hold timing and IP-mode decisions, as pure routines.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "gpio_default.h"

namespace {

const long kBase = 1700000000L; // seconds of the first sample's day

struct Segment {
    int value; // button line level: 0 pressed
    long fromMs, toMs; // sampled every 10 ms in [fromMs, toMs)
};
using Actions = std::vector<std::pair<int, long>>; // (BUTTON_ bits, sample time in ms)

// Feeds the samples of the segments; collects every non-empty result. Stops
// after a factory default, as the listener does.
Actions feed(ButtonTimer *timer, const std::vector<Segment> &segments)
{
    Actions out;
    for (const Segment &s : segments) {
        for (long ms = s.fromMs; ms < s.toMs; ms += 10) {
            struct timeval now = {(time_t)(kBase + ms / 1000), (suseconds_t)((ms % 1000) * 1000)};
            int a = buttonSample(timer, s.value, now);
            if (a != 0)
                out.push_back({a, ms});
            if (a & BUTTON_FACTORY_DEFAULT)
                return out;
        }
    }
    return out;
}

const int REL = BUTTON_RELEASED, IP = BUTTON_IP_MODE_CHANGE, FD = BUTTON_FACTORY_DEFAULT;

TEST(ButtonTiming, HoldClassificationTable)
{
    struct Row {
        const char *name;
        std::vector<Segment> samples;
        Actions expected;
    } rows[] = {
        {"released at start: one release line", {{1, 0, 50}}, {{REL, 0}}},
        {"short press", {{1, 0, 20}, {0, 20, 3020}, {1, 3020, 3050}}, {{REL, 0}, {REL, 3020}}},
        // Timed from the second pressed sample (30 ms): the last pressed
        // sample at 8.990 s has passed 8 second boundaries.
        {"8 counted seconds do not switch", {{1, 0, 20}, {0, 20, 9000}, {1, 9000, 9050}}, {{REL, 0}, {REL, 9000}}},
        {"9 counted seconds switch", {{1, 0, 20}, {0, 20, 9010}, {1, 9010, 9050}}, {{REL, 0}, {REL | IP, 9010}}},
        // Between 8 and 9 s of holding it depends on where the second
        // boundaries fall: 8.99 s from .990 counts 9, from .000 counts 8.
        {"8.99 s from late in a second switch", {{1, 0, 980}, {0, 980, 9990}, {1, 9990, 10050}}, {{REL, 0}, {REL | IP, 9990}}},
        {"8.99 s from early in a second do not", {{1, 0, 990}, {0, 990, 10000}, {1, 10000, 10050}}, {{REL, 0}, {REL, 10000}}},
        {"18 counted seconds still switch", {{1, 0, 20}, {0, 20, 19000}, {1, 19000, 19050}}, {{REL, 0}, {REL | IP, 19000}}},
        {"19 counted seconds: factory default while still pressed", {{1, 0, 20}, {0, 20, 30000}}, {{REL, 0}, {FD, 19000}}},
        {"held when the listener starts is timed like any hold", {{0, 0, 30000}}, {{FD, 19000}}},
        {"the next hold starts from zero",
         {{1, 0, 20}, {0, 20, 10020}, {1, 10020, 12000}, {0, 12000, 14000}, {1, 14000, 14050}},
         {{REL, 0}, {REL | IP, 10020}, {REL, 14000}}},
        {"a one-sample press is no hold", {{1, 0, 20}, {0, 20, 30}, {1, 30, 60}}, {{REL, 0}, {REL, 30}}},
    };
    for (const Row &r : rows) {
        ButtonTimer timer;
        buttonTimerInit(&timer);
        EXPECT_EQ(feed(&timer, r.samples), r.expected) << r.name;
        // After a release and after a factory default the timer is clear,
        // so the release line always shows 0.
        if (!r.expected.empty() && (r.expected.back().first & (REL | FD))) {
            EXPECT_EQ(timer.start.tv_sec, 0) << r.name;
            EXPECT_EQ(timer.current.tv_sec, 0) << r.name;
        }
        if (!r.expected.empty() && (r.expected.back().first & REL)) {
            EXPECT_EQ(timer.diffTime, 0) << r.name;
        }
    }
}

TEST(ButtonTiming, CountsSecondBoundariesFromTheSecondPressedSample)
{
    ButtonTimer timer;
    buttonTimerInit(&timer);
    feed(&timer, {{1, 0, 10}, {0, 500, 510}});       // first pressed sample at 0.5 s
    EXPECT_EQ(timer.start.tv_sec, 0);                // not yet timing
    feed(&timer, {{0, 1200, 1210}});                 // second pressed sample
    EXPECT_EQ(timer.start.tv_sec, kBase + 1);
    EXPECT_EQ(timer.start.tv_usec, 200000);
    feed(&timer, {{0, 2100, 2110}});
    EXPECT_EQ(timer.diffTime, 1); // 0.9 s later, one boundary passed
}

TEST(ButtonIpMode, NextModeAndBlinkCount)
{
    struct Row {
        const char *current;
        const char *next;
        int switchResult;
        int blinks;
    } rows[] = {
        {"DHCP", "STATIC", 0, 2}, {"STATIC", "DHCP", 1, 4}, {"dhcp", "DHCP", 1, 4},
        {"", "DHCP", 1, 4},       {"DHCP ", "DHCP", 1, 4},   {"static", "DHCP", 1, 4},
    };
    for (const Row &r : rows) {
        int result = -1;
        EXPECT_STREQ(ipModeNext(r.current, &result), r.next) << r.current;
        EXPECT_EQ(result, r.switchResult) << r.current;
        EXPECT_EQ(ipModeBlinkCount(result), r.blinks) << r.current;
    }
    EXPECT_EQ(ipModeBlinkCount(-1), 2); // no switch: configuration unreadable
}

} // namespace
