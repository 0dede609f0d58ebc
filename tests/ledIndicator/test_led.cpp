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
    void setLevels(const char *text)
    {
        for (int line : {202, 203})
            ASSERT_TRUE(sim::writeFile(sim::gpioValuePath(root.root(), line), text));
    }
    std::string value(int line) { return sim::readFile(sim::gpioValuePath(root.root(), line)); }
    std::string direction(int line) { return sim::readFile(sim::gpioDirectionPath(root.root(), line)); }
    sim::GpioRoot root;
    LedState state;
};

using Sleeps = std::vector<std::pair<unsigned long, int>>;
const Sleeps blinkSleeps = {{1000000, 1}, {1000000, 0}, {10000, 0}};

TEST_F(LedThread, EachRequestGivesItsPass)
{
    struct Row {
        int request;
        int requestAfter;
        Sleeps sleeps;
        const char *led;
    } rows[] = {
        {2, 0, {{10000, 1}}, "1"}, // lit once and consumed
        {1, 1, blinkSleeps, "0"},  // 1 s lit, 1 s dark, ends dark
        {3, 3, blinkSleeps, "0"},  // blink wins and bit 1 stays
    };
    for (const Row &r : rows) {
        setLevels("7");
        gSleeps.clear();
        state.request = r.request;
        ledThreadPass(&state, recordSleep);
        EXPECT_EQ(state.request, r.requestAfter) << r.request;
        EXPECT_EQ(gSleeps, r.sleeps) << r.request;
        EXPECT_EQ(value(202), r.led) << r.request;
        EXPECT_EQ(value(203), "0") << r.request;
        EXPECT_EQ(direction(202), "out") << r.request;
        EXPECT_EQ(direction(203), "out") << r.request;
    }
}

TEST_F(LedThread, NothingPendingNeverTouchesTheLines)
{
    setLevels("7");
    for (int i = 0; i < 5; ++i)
        ledThreadPass(&state, recordSleep);
    EXPECT_EQ(gSleeps, Sleeps(5, {10000, 7}));
    EXPECT_EQ(value(202), "7");
    EXPECT_EQ(value(203), "7");
    EXPECT_EQ(direction(202), "in\n");
    EXPECT_EQ(sim::readFile(root.path("/sys/class/gpio/export")), "");
}

TEST_F(LedThread, SwitchingFromBlinkToLightOnceEndsLit)
{
    state.request = 1;
    ledThreadPass(&state, recordSleep);
    ledThreadPass(&state, recordSleep);
    state.request = 2;
    ledThreadPass(&state, recordSleep);
    EXPECT_EQ(value(202), "1");
    EXPECT_EQ(state.request, 0);
    // Later polls leave the lit LED alone.
    setLevels("1");
    gSleeps.clear();
    ledThreadPass(&state, recordSleep);
    ledThreadPass(&state, recordSleep);
    EXPECT_EQ(gSleeps, Sleeps(2, {10000, 1}));
    EXPECT_EQ(sim::readFile(root.path("/sys/class/gpio/export")), "203");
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
