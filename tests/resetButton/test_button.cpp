// The reset button's hold timing and IP-mode decisions, as pure routines,
// and the IP-mode switch against the configuration store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "gpio_default.h"
#include "platform.h"

namespace {

const long kBase = 1700000000L; // seconds of the first sample's day

const int REL = BUTTON_RELEASED, IP = BUTTON_IP_MODE_CHANGE, FD = BUTTON_FACTORY_DEFAULT;
const int NOTE = 64; // feed(): the first pass of a run without a level (reported)
const int NO_LEVEL = -100; // a pass whose read gave no level

struct Segment {
    int value; // button line level: 0 pressed; NO_LEVEL: no level read
    long fromMs, toMs; // sampled every 10 ms in [fromMs, toMs)
};
using Actions = std::vector<std::pair<int, long>>; // (BUTTON_ bits, sample time in ms)

// Feeds the samples of the segments; collects every non-empty result. Stops
// after a factory default, as the listener does once the request is sent
// (goOn: as it does when the request could not be sent).
Actions feed(ButtonTimer *timer, const std::vector<Segment> &segments, bool goOn = false)
{
    Actions out;
    for (const Segment &s : segments) {
        for (long ms = s.fromMs; ms < s.toMs; ms += 10) {
            // The time is passed only where the listener takes it: the
            // outcomes must not depend on any other pass's time.
            struct timespec now = {0, 0};
            if (buttonNeedsTime(timer, s.value != NO_LEVEL, s.value))
                now = {(time_t)(kBase + ms / 1000), (long)((ms % 1000) * 1000000L)};
            int a = s.value == NO_LEVEL ? (buttonNoLevel(timer, now) ? NOTE : 0) : buttonSample(timer, s.value, now);
            if (a != 0)
                out.push_back({a, ms});
            if ((a & BUTTON_FACTORY_DEFAULT) && !goOn)
                return out;
        }
    }
    return out;
}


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
        // A hold already in progress when the listener starts (started again
        // in the middle of it) is of unknown length: it counts for nothing,
        // never as a shorter hold of another class.
        {"held when the listener starts: no factory default", {{0, 0, 30000}}, {}},
        {"held when the listener starts: nothing at the release", {{0, 0, 30000}, {1, 30000, 30050}}, {{REL, 30000}}},
        {"11 s of a 25 s hold left at the start: no switch", {{0, 0, 11000}, {1, 11000, 11050}}, {{REL, 11000}}},
        {"the hold after it is timed", {{0, 0, 5000}, {1, 5000, 6000}, {0, 6000, 16010}, {1, 16010, 16050}},
         {{REL, 5000}, {REL | IP, 16010}}},
        {"the next hold starts from zero",
         {{1, 0, 20}, {0, 20, 10020}, {1, 10020, 12000}, {0, 12000, 14000}, {1, 14000, 14050}},
         {{REL, 0}, {REL | IP, 10020}, {REL, 14000}}},
        {"a one-sample press is no hold", {{1, 0, 20}, {0, 20, 30}, {1, 30, 60}}, {{REL, 0}, {REL, 30}}},
        // Reads that give no level (empty, error) are no samples: never a
        // press, whatever their length; reported once per run.
        {"no level for 30 s after a release is no hold", {{1, 0, 20}, {NO_LEVEL, 20, 30000}}, {{REL, 0}, {NOTE, 20}}},
        {"no level from the start is no hold", {{NO_LEVEL, 0, 30000}, {1, 30000, 30050}}, {{NOTE, 0}, {REL, 30000}}},
        {"no level, then released: no release edge",
         {{1, 0, 20}, {NO_LEVEL, 20, 5000}, {1, 5000, 5050}, {NO_LEVEL, 5050, 6000}, {1, 6000, 6050}},
         {{REL, 0}, {NOTE, 20}, {NOTE, 5050}}},
        // A hold with a 12 s gap without a level: 5 s + 3 s counted, no
        // factory default (19 s have passed since its start).
        {"a gap without a level does not count in a hold",
         {{1, 0, 20}, {0, 20, 5020}, {NO_LEVEL, 5020, 17020}, {0, 17020, 20020}, {1, 20020, 20050}},
         {{REL, 0}, {NOTE, 5020}, {REL, 20020}}},
        {"the counted seconds on both sides of a gap add up",
         {{1, 0, 20}, {0, 20, 5020}, {NO_LEVEL, 5020, 6020}, {0, 6020, 10020}, {1, 10020, 10050}},
         {{REL, 0}, {NOTE, 5020}, {REL | IP, 10020}}},
        {"a press after a gap that followed a release is timed from its second sample",
         {{1, 0, 20}, {NO_LEVEL, 20, 1000}, {0, 1000, 30000}},
         {{REL, 0}, {NOTE, 20}, {FD, 20000}}},
    };
    for (const Row &r : rows) {
        ButtonTimer timer;
        buttonTimerInit(&timer);
        EXPECT_EQ(feed(&timer, r.samples), r.expected) << r.name;
        // After a release and after a factory default the timer is clear,
        // so the release line always shows 0.
        if (!r.expected.empty() && (r.expected.back().first & (REL | FD))) {
            EXPECT_NE(timer.state, BUTTON_HELD) << r.name;
        }
        if (!r.expected.empty() && (r.expected.back().first & REL)) {
            EXPECT_EQ(timer.diffTime, 0) << r.name;
        }
    }
}

// Every transition of the hold's state machine.
TEST(ButtonTiming, StateMachineTable)
{
    const ButtonInput P = BUTTON_IN_PRESSED, E = BUTTON_IN_RELEASE_EDGE, R = BUTTON_IN_RELEASED;
    struct Row {
        ButtonState state;
        ButtonInput input;
        int counted;
        ButtonState next;
        int actions;
    } rows[] = {
        {BUTTON_UP, P, 0, BUTTON_DOWN, 0},
        {BUTTON_UP, E, 0, BUTTON_UP, REL},
        {BUTTON_UP, R, 0, BUTTON_UP, 0},
        {BUTTON_DOWN, P, 0, BUTTON_HELD, 0},
        {BUTTON_DOWN, E, 0, BUTTON_UP, REL},
        {BUTTON_HELD, P, 18, BUTTON_HELD, 0},
        {BUTTON_HELD, P, 19, BUTTON_SPENT, FD},
        {BUTTON_HELD, E, 8, BUTTON_UP, REL},
        {BUTTON_HELD, E, 9, BUTTON_UP, REL | IP},
        {BUTTON_HELD, E, 18, BUTTON_UP, REL | IP},
        // After a factory default the rest of the hold counts for nothing:
        // no second request, no IP-mode change at the release.
        {BUTTON_SPENT, P, 40, BUTTON_SPENT, 0},
        {BUTTON_SPENT, E, 12, BUTTON_UP, REL},
        {BUTTON_SPENT, R, 0, BUTTON_UP, 0},
        // At the start: a hold in progress counts for nothing until it ends.
        {BUTTON_UNSEEN, P, 40, BUTTON_UNSEEN, 0},
        {BUTTON_UNSEEN, E, 0, BUTTON_UP, REL},
        {BUTTON_UNSEEN, R, 0, BUTTON_UP, 0},
    };
    for (const Row &r : rows) {
        int actions = -1;
        EXPECT_EQ(buttonStep(r.state, r.input, r.counted, &actions), r.next) << r.state << " " << r.input;
        EXPECT_EQ(actions, r.actions) << r.state << " " << r.input << " " << r.counted;
    }
}

// A factory default whose request could not be sent leaves the listener
// sampling, and the hold counts for nothing until the button is released:
// however long it goes on, its release is no IP-mode change and it asks for
// no second factory default. A new hold after the release is timed from
// zero.
TEST(ButtonTiming, AfterAFactoryDefaultThatWasNotSentTheHoldCountsForNothing)
{
    struct Row {
        const char *name;
        std::vector<Segment> samples;
        Actions expected;
    } rows[] = {
        {"released on the next sample", {{0, 0, 19010}, {1, 19010, 19050}}, {{FD, 19000}, {REL, 19010}}},
        {"released after 5 s more", {{0, 0, 24000}, {1, 24000, 24050}}, {{FD, 19000}, {REL, 24000}}},
        {"held 12 s more: no IP-mode change at the release",
         {{0, 0, 31000}, {1, 31000, 31050}},
         {{FD, 19000}, {REL, 31000}}},
        {"held on: asked once", {{0, 0, 60000}}, {{FD, 19000}}},
        {"a gap without a level changes nothing",
         {{0, 0, 20000}, {NO_LEVEL, 20000, 21000}, {0, 21000, 45000}, {1, 45000, 45050}},
         {{FD, 19000}, {NOTE, 20000}, {REL, 45000}}},
        {"a new hold after the release asks again", {{0, 0, 19100}, {1, 19100, 20000}, {0, 20000, 45000}},
         {{FD, 19000}, {REL, 19100}, {FD, 39000}}},
        {"a new hold after the release can switch",
         {{0, 0, 19100}, {1, 19100, 20000}, {0, 20000, 30010}, {1, 30010, 30050}},
         {{FD, 19000}, {REL, 19100}, {REL | IP, 30010}}},
    };
    for (const Row &r : rows) {
        ButtonTimer timer;
        buttonTimerInit(&timer);
        buttonSample(&timer, 1, {0, 0}); // released when the listener starts
        EXPECT_EQ(feed(&timer, r.samples, true), r.expected) << r.name;
    }
}

// A run of passes without a level asks for the line's set-up again every
// BUTTON_SETUP_AGAIN_PASSES passes (about 1 s), and a level ends the run.
TEST(ButtonTiming, ALongRunWithoutALevelSetsTheLineUpAgain)
{
    ButtonTimer timer;
    buttonTimerInit(&timer);
    struct timespec t = {0, 0};
    std::vector<int> again;
    for (int pass = 1; pass <= 250; ++pass) {
        buttonNoLevel(&timer, t);
        if (buttonSetUpAgain(&timer))
            again.push_back(pass);
    }
    EXPECT_EQ(again, (std::vector<int>{BUTTON_SETUP_AGAIN_PASSES, 2 * BUTTON_SETUP_AGAIN_PASSES}));
    buttonSample(&timer, 1, t);
    EXPECT_EQ(buttonSetUpAgain(&timer), 0);
    for (int pass = 1; pass < BUTTON_SETUP_AGAIN_PASSES; ++pass) {
        buttonNoLevel(&timer, t);
        EXPECT_EQ(buttonSetUpAgain(&timer), 0) << "counted again from the start of the new run";
    }
    buttonNoLevel(&timer, t);
    EXPECT_EQ(buttonSetUpAgain(&timer), 1);
}

TEST(ButtonTiming, CountsSecondBoundariesFromTheSecondPressedSample)
{
    ButtonTimer timer;
    buttonTimerInit(&timer);
    feed(&timer, {{1, 0, 10}, {0, 500, 510}});       // first pressed sample at 0.5 s
    EXPECT_EQ(timer.state, BUTTON_DOWN);             // not yet timing
    feed(&timer, {{0, 1200, 1210}});                 // second pressed sample
    EXPECT_EQ(timer.state, BUTTON_HELD);
    EXPECT_EQ(timer.start.tv_sec, kBase + 1);
    EXPECT_EQ(timer.start.tv_nsec, 200000000L);
    feed(&timer, {{0, 2100, 2110}});
    EXPECT_EQ(timer.diffTime, 1); // 0.9 s later, one boundary passed
}

TEST(ButtonTiming, TimedFromAStartAtZeroAsFromAnyOther)
{
    // The start of a hold is kept with its own flag: a clock reading of 0
    // (the monotonic clock of a fresh boot) is a start like any other.
    ButtonTimer timer;
    buttonTimerInit(&timer);
    struct timespec t0 = {0, 0}, t1 = {0, 0}, t2 = {19, 0};
    EXPECT_EQ(buttonSample(&timer, 1, t0), REL);
    EXPECT_EQ(buttonSample(&timer, 0, t0), 0);
    EXPECT_EQ(buttonSample(&timer, 0, t1), 0);
    EXPECT_EQ(timer.state, BUTTON_HELD);
    EXPECT_EQ(buttonSample(&timer, 0, t2), FD);
}

TEST(ButtonTiming, LevelOfARead)
{
    struct Row {
        const char *text;
        int ok;
        int value;
    } rows[] = {{"1\n", 0, 1}, {"0\n", 0, 0}, {"1", 0, 1}, {" 0", 0, 0}, {"01", 0, 1}, {"7x", 0, 7},
                {"-1", 0, -1},  {"", -1, 0},    {"\n", -1, 0}, {"x1", -1, 0}, {"-", -1, 0}, {" ", -1, 0}};
    for (const Row &r : rows) {
        int value = 12345;
        EXPECT_EQ(buttonParseLevel(r.text, &value), r.ok) << "'" << r.text << "'";
        EXPECT_EQ(value, r.ok == 0 ? r.value : 12345) << "'" << r.text << "'";
    }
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

// Whether the file named name in the folder watched by the inotify
// descriptor fd has been opened since the last call.
bool opened(int fd, const std::string &name)
{
    alignas(inotify_event) char buf[4096];
    bool seen = false;
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        for (char *p = buf; p < buf + n;) {
            auto *e = reinterpret_cast<inotify_event *>(p);
            seen = seen || ((e->mask & IN_OPEN) && e->len > 0 && name == e->name);
            p += sizeof(inotify_event) + e->len;
        }
    }
    return seen;
}

void *runSwitch(void *result)
{
    ipModeSwitch(static_cast<int *>(result));
    return nullptr;
}

TEST(ButtonIpMode, SwitchKeepsAConcurrentChangeOfAnotherNetworkSetting)
{
    sim::Board board;
    board.useInThisProcess();
    // The network script the switch runs is the board's stub.
    std::string path = board.root() + "/sim/bin:" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    ASSERT_EQ(user_config_update("{\"network\":{\"eth0\":{\"bootProto\":\"DHCP\",\"ipAddress\":\"10.0.0.2\"}}}"), 0);

    // Another writer holds the store's lock while the switch runs: the switch
    // reads the tree, then waits for the lock; meanwhile the other writer
    // changes the address.
    int lock = open(board.path("/mnt/mtd/platform/config.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    // The switch has read the tree once it opens the lock file to wait for
    // the lock (at most the store's 5 s).
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, board.path("/mnt/mtd/platform").c_str(), IN_OPEN), 0);
    int switchResult = -1;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, runSwitch, &switchResult), 0);
    bool waiting = sim::waitFor([&] { return opened(watch, "config.lock"); }, 4000);
    close(watch);
    ASSERT_TRUE(sim::writeFile(board.path("/mnt/mtd/platform/config.json"),
                               "{\"network\":{\"eth0\":{\"bootProto\":\"DHCP\",\"ipAddress\":\"10.0.0.3\"}}}"));
    close(lock);
    pthread_join(thread, nullptr);
    EXPECT_TRUE(waiting) << "the switch never waited for the store's lock";
    EXPECT_EQ(switchResult, 0);

    json_token *token = user_config_query_to_json_token("{\"network\":{}}");
    ASSERT_NE(token, nullptr);
    EXPECT_STREQ(json_token_object_walk_get_string(token, "network.eth0.bootProto", ""), "STATIC");
    EXPECT_STREQ(json_token_object_walk_get_string(token, "network.eth0.ipAddress", ""), "10.0.0.3");
    json_token_ref_put(token);
    // The network script ran (in the background) with the new mode.
    EXPECT_TRUE(sim::waitFor(
        [&] { return sim::readFile(board.path("/sim/log/network.log")).find("STATIC") != std::string::npos; }, 5000));
}

// A switch whose write fails changes nothing: the failure line, a line that
// the mode is unchanged, no network script.
TEST(ButtonIpMode, ASwitchThatCannotBeSavedRunsNoScript)
{
    sim::Board board;
    board.useInThisProcess();
    ASSERT_EQ(user_config_update("{\"network\":{\"eth0\":{\"bootProto\":\"DHCP\"}}}"), 0);
    // The store's lock cannot be opened: every write fails, reads work.
    ASSERT_EQ(unlink(board.path("/mnt/mtd/platform/config.lock").c_str()), 0);
    ASSERT_EQ(mkdir(board.path("/mnt/mtd/platform/config.lock").c_str(), 0755), 0);
    int switchResult = 7;
    testing::internal::CaptureStdout();
    int rc = ipModeSwitch(&switchResult);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(switchResult, -1);
    EXPECT_EQ(out, "Now DHCP->STATIC\nuser_config_update({\"network\":{\"eth0\":{\"bootProto\":\"STATIC\"}}}) failed!\n"
                   "Addressing mode unchanged: network.eth0.bootProto is still \"DHCP\".\n");
    json_token *token = user_config_query_to_json_token("{\"network\":{}}");
    ASSERT_NE(token, nullptr);
    EXPECT_STREQ(json_token_object_walk_get_string(token, "network.eth0.bootProto", ""), "DHCP");
    json_token_ref_put(token);
}

} // namespace
