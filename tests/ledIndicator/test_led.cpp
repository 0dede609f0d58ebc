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

// The request after an event, from the request standing and the store. A
// store that cannot say what the flag is keeps the last known request: an
// unreadable (torn) store any request, a missing flag (also a missing store
// file, which reads as an empty tree) the blinking; with no blinking a
// missing flag counts as false (lit).
TEST_F(LedThread, CallbackStoresTheRequestForTheFlag)
{
    const char *on = "{\"system\":{\"update\":{\"progressEvent\":{\"isOn\":true}}}}";
    const char *off = "{\"system\":{\"update\":{\"progressEvent\":{\"isOn\":false}}}}";
    const char *noBranch = "{\"system\":{\"slaveMcu\":{\"isReady\":true}}}";
    const char *text = "{\"system\":{\"update\":{\"progressEvent\":{\"isOn\":\"true\"}}}}";
    const char *torn = "{\"system\":{\"update\":{\"progr";
    const int B = LED_REQUEST_BLINK, L = LED_REQUEST_LIGHT_ONCE;
    struct Row {
        const char *statusFile; // nullptr: no store file at all
        int before, after;
        bool told; // the keeping is said on the error stream
    } rows[] = {
        {on, L, B, false},        {on, 0, B, false},         {off, B, L, false},        {off, 3, L, false},
        {noBranch, 0, L, false},  {noBranch, L, L, false},   {noBranch, B, B, true},    {text, 0, L, false},
        {text, B, B, true},       {nullptr, 0, L, false},    {nullptr, B, B, true},     {torn, B, B, true},
        {torn, L, L, true},       {torn, 0, 0, true},        {"this is not JSON", B, B, true},
    };
    for (const Row &r : rows) {
        std::string name = r.statusFile ? r.statusFile : "(no store)";
        name += " from " + std::to_string(r.before);
        std::string file = root.path("/tmp/platform/status.json");
        remove(file.c_str());
        if (r.statusFile != nullptr) {
            ASSERT_TRUE(sim::writeFile(file, r.statusFile));
        }
        state.request = r.before;
        testing::internal::CaptureStderr();
        firmwareUpdateBlinking(&state, "ignored");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(state.request, r.after) << name;
        EXPECT_EQ(err.find("the LED keeps its last request") != std::string::npos, r.told) << name << ": " << err;
        // A good read ends the run of unknown flags, so every row's
        // keeping is told afresh.
        ASSERT_TRUE(sim::writeFile(file, off));
        testing::internal::CaptureStderr();
        firmwareUpdateBlinking(&state, "ignored");
        testing::internal::GetCapturedStderr();
    }
}

} // namespace
