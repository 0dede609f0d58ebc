// The LED thread's passes, the event callback and the wait handling of the
// LED daemon, in process against the simulated GPIO tree and status store.
#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "gpio_control.h"
#include "platform.h"
#include "sim_gpio.h"

namespace {

TEST(LedDecisions, PassFollowsRequestBits)
{
    struct Row {
        int request;
        LedPass pass;
    } rows[] = {{0, LED_PASS_IDLE}, {1, LED_PASS_BLINK}, {2, LED_PASS_LIGHT_ONCE}, {3, LED_PASS_BLINK}};
    for (const Row &r : rows)
        EXPECT_EQ(ledPassFor(r.request), r.pass) << r.request;
    EXPECT_EQ(ledRequestForFlag(1), LED_REQUEST_BLINK);
    EXPECT_EQ(ledRequestForFlag(0), LED_REQUEST_LIGHT_ONCE);
}

TEST(LedDecisions, FailedWaitIsRetriedOrReportedOnceAndPaused)
{
    struct Step {
        int result;
        int err;
        LedWait action;
    } steps[] = {
        {1, 0, LED_WAIT_CHECK},         {0, 0, LED_WAIT_CHECK},         {-1, EINTR, LED_WAIT_RETRY},
        {-1, EBADF, LED_WAIT_REPORT_PAUSE}, {-1, EBADF, LED_WAIT_PAUSE}, {-1, EINTR, LED_WAIT_RETRY},
        {-1, ENOMEM, LED_WAIT_PAUSE},   {0, 0, LED_WAIT_CHECK},         {-1, ENOMEM, LED_WAIT_REPORT_PAUSE},
    };
    int failing = 0;
    int i = 0;
    for (const Step &s : steps)
        EXPECT_EQ(ledWaitAction(s.result, s.err, &failing), s.action) << "step " << i++;
}

// The pauses the LED thread asks for, each with the LED level at that moment.
std::string gRoot;
std::vector<std::pair<unsigned long, int>> gSleeps;
void recordSleep(unsigned long us)
{
    gSleeps.push_back({us, sim::gpioReadLevel(gRoot, 202)});
}

class LedThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.useInThisProcess();
        gRoot = root.root();
        gSleeps.clear();
        state.request = 0;
        pthread_mutex_init(&state.mutex, nullptr);
    }
    void TearDown() override { pthread_mutex_destroy(&state.mutex); }
    // True when the test is skipped (the caller returns: a skip in a helper
    // does not end the test).
    bool skipWithoutModel()
    {
        if (root.model())
            return false;
        [this] { GTEST_SKIP() << "runs on the FUSE GPIO model, which cannot be mounted here: " << root.tree().why(); }();
        return true;
    }
    // The real level of a line, and whether it is an exported output.
    int level(int line) { return sim::gpioReadLevel(root.root(), line); }
    bool drivenOutput(int line)
    {
        sim::GpioLineState st = {0, 0, 0};
        return sim::gpioLineState(root.root(), line, &st) == 0 && st.exported && st.output;
    }
    sim::GpioRoot root;
    LedState state;
};

using Sleeps = std::vector<std::pair<unsigned long, int>>;
const Sleeps blinkSleeps = {{1000000, 1}, {1000000, 0}, {10000, 0}};

TEST_F(LedThread, EachRequestGivesItsPass)
{
    if (skipWithoutModel())
        return;
    struct Row {
        int request;
        int requestAfter;
        Sleeps sleeps;
        int led;
    } rows[] = {
        {2, 0, {{10000, 1}}, 1}, // lit once and consumed
        {1, 1, blinkSleeps, 0},  // 1 s lit, 1 s dark, ends dark
        {3, 3, blinkSleeps, 0},  // blink wins and bit 1 stays
    };
    for (const Row &r : rows) {
        // Lines fresh, the board holding both high.
        ASSERT_EQ(root.tree().reset(), 0);
        ASSERT_EQ(sim::gpioSetLevel(root.root(), 202, 1), 0);
        ASSERT_EQ(sim::gpioSetLevel(root.root(), 203, 1), 0);
        gSleeps.clear();
        state.request = r.request;
        ledThreadPass(&state, recordSleep);
        EXPECT_EQ(state.request, r.requestAfter) << r.request;
        EXPECT_EQ(gSleeps, r.sleeps) << r.request;
        EXPECT_EQ(level(202), r.led) << r.request;
        EXPECT_EQ(level(203), 0) << r.request;
        EXPECT_TRUE(drivenOutput(202)) << r.request;
        EXPECT_TRUE(drivenOutput(203)) << r.request;
        // A second pass exports the lines again (refused, unnoticed) and
        // gives the same result.
        gSleeps.clear();
        state.request = r.request;
        ledThreadPass(&state, recordSleep);
        EXPECT_EQ(gSleeps, r.sleeps) << r.request;
        EXPECT_EQ(level(202), r.led) << r.request;
    }
}

TEST_F(LedThread, NothingPendingNeverTouchesTheLines)
{
    if (skipWithoutModel())
        return;
    ASSERT_EQ(sim::gpioSetLevel(root.root(), 202, 1), 0);
    for (int i = 0; i < 5; ++i)
        ledThreadPass(&state, recordSleep);
    EXPECT_EQ(gSleeps, Sleeps(5, {10000, 1}));
    EXPECT_EQ(level(202), 1);
    for (int line : {202, 203}) {
        sim::GpioLineState st = {-1, -1, -1};
        ASSERT_EQ(sim::gpioLineState(root.root(), line, &st), 0);
        EXPECT_EQ(st.exported, 0) << line;
    }
}

TEST_F(LedThread, SwitchingFromBlinkToLightOnceEndsLit)
{
    if (skipWithoutModel())
        return;
    state.request = 1;
    ledThreadPass(&state, recordSleep);
    ledThreadPass(&state, recordSleep);
    state.request = 2;
    ledThreadPass(&state, recordSleep);
    EXPECT_EQ(level(202), 1);
    EXPECT_EQ(state.request, 0);
    // Later polls leave the lit LED alone.
    gSleeps.clear();
    ledThreadPass(&state, recordSleep);
    ledThreadPass(&state, recordSleep);
    EXPECT_EQ(gSleeps, Sleeps(2, {10000, 1}));
    EXPECT_TRUE(drivenOutput(202));
    EXPECT_TRUE(drivenOutput(203));
}

TEST_F(LedThread, CallbackStoresTheRequestForTheFlag)
{
    struct Row {
        const char *statusFile; // nullptr: no store file at all
        int request;
    } rows[] = {
        {"{\"system\":{\"update\":{\"progressEvent\":{\"isOn\":true}}}}", LED_REQUEST_BLINK},
        {"{\"system\":{\"update\":{\"progressEvent\":{\"isOn\":false}}}}", LED_REQUEST_LIGHT_ONCE},
        {"{\"system\":{\"slaveMcu\":{\"isReady\":true}}}", LED_REQUEST_LIGHT_ONCE}, // no update branch
        {"{\"system\":{\"update\":{\"progressEvent\":{\"isOn\":\"true\"}}}}", LED_REQUEST_LIGHT_ONCE},
        {nullptr, LED_REQUEST_LIGHT_ONCE},
        {"this is not JSON", LED_REQUEST_LIGHT_ONCE}, // broken store: no token
    };
    for (const Row &r : rows) {
        std::string file = root.path("/tmp/platform/status.json");
        remove(file.c_str());
        if (r.statusFile != nullptr) {
            ASSERT_TRUE(sim::writeFile(file, r.statusFile));
        }
        state.request = 3; // the whole value is replaced
        firmwareUpdateBlinking(&state, "ignored");
        EXPECT_EQ(state.request, r.request) << (r.statusFile ? r.statusFile : "(no store)");
    }
}

} // namespace
