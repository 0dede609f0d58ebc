// ledIndicator end to end: the status flag and "systemStatusConfigChanged"
// published through boxctl, the front LED watched by the LED recorder.
#include <gtest/gtest.h>
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>

#include <map>
#include <string>
#include <vector>

#include "board.h"
#include "sim_gpio.h"

namespace {

class LedDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!gpio.model())
            GTEST_SKIP() << "runs on the FUSE GPIO model, which cannot be mounted here: " << gpio.why();
        log = board.path("/sim/log/led.log");
        recorder = board.start(sim::simDir() + "/sim_led_recorder", {board.root(), log, "1"}, "recorder");
        ASSERT_TRUE(sim::waitFor([&] { return !sim::readLedLog(log).empty(); }, 5000));
    }
    void TearDown() override
    {
        if (recorder.pid > 0) {
            board.stop(recorder);
            board.wait(recorder, 5000);
        }
    }
    int exported(int line)
    {
        sim::GpioLineState st = {-1, -1, -1};
        EXPECT_EQ(sim::gpioLineState(board.root(), line, &st), 0);
        return st.exported;
    }
    void setFlag(const char *value)
    {
        std::string doc = std::string("{\"system\":{\"update\":{\"progressEvent\":{\"isOn\":") + value + "}}}}";
        ASSERT_EQ(board.run("boxctl", {"status", "update", doc}), 0);
    }
    void publish() { ASSERT_EQ(board.run("boxctl", {"publish", "systemStatusConfigChanged", "x"}), 0); }
    // Edges recorded after time t.
    std::vector<sim::LedEdge> edgesAfter(double t)
    {
        std::vector<sim::LedEdge> out;
        for (const sim::LedEdge &e : sim::readLedLog(log))
            if (e.time > t)
                out.push_back(e);
        return out;
    }
    // Waits until the last edge after time t is a lit one; its time, or -1.
    double litAfter(double t)
    {
        bool lit = sim::waitFor(
            [&] {
                std::vector<sim::LedEdge> after = edgesAfter(t);
                return !after.empty() && after.back().lit;
            },
            4000);
        return lit ? edgesAfter(t).back().time : -1;
    }
    // Publishes every 100 ms until pred() holds (the daemon subscribes
    // some time after its start).
    template <typename Pred> bool publishUntil(Pred pred, int timeoutMs)
    {
        return sim::waitFor(
            [&] {
                if (pred())
                    return true;
                publish();
                return false;
            },
            timeoutMs, 100);
    }
    sim::Board board;
    sim::GpioTree gpio{board.root()};
    std::string log;
    sim::Process recorder;
};

TEST_F(LedDaemon, BlinksWhileTheUpdateFlagIsTrueAndIsLitOtherwise)
{
    // Arguments are ignored.
    sim::Process daemon = board.start("ledIndicator", {"any", "arguments"}, "ledIndicator");
    // No event yet: the flag is read at the start. No update branch in the
    // status store: the flag counts as false, the LED is lit.
    EXPECT_TRUE(sim::waitFor([&] { return sim::gpioReadLevel(board.root(), 202) == 1; }, 5000));
    EXPECT_EQ(exported(203), 1);

    // Another program darkens the LED; the flag goes true: blinking starts
    // at once.
    ASSERT_EQ(sim::gpioWriteFile(sim::gpioValuePath(board.root(), 202), "0"), 0);
    sim::sleepMs(50);
    setFlag("true");
    double t = sim::timeOfDay();
    publish();
    double published = sim::timeOfDay(); // boxctl's own start-up is not the daemon's delay
    ASSERT_TRUE(sim::waitFor([&] { return edgesAfter(t).size() >= 5; }, 8000));
    // A further event while the flag stays true keeps the rhythm.
    publish();
    ASSERT_TRUE(sim::waitFor([&] { return edgesAfter(t).size() >= 6; }, 4000));
    std::vector<sim::LedEdge> e = edgesAfter(t);
    ASSERT_TRUE(e[0].lit);
    EXPECT_LT(e[0].time - published, 0.2) << "blinking began late";
    for (size_t i = 1; i < 6; ++i) {
        EXPECT_EQ(e[i].lit, i % 2 == 0) << i;
        double span = e[i].time - e[i - 1].time;
        EXPECT_GT(span, 0.95) << i;
        EXPECT_LT(span, 1.3) << i;
    }

    // The flag goes false: blinking ends after the current cycle, lit.
    setFlag("false");
    double t2 = sim::timeOfDay();
    publish();
    double published2 = sim::timeOfDay();
    double litAt = litAfter(t2);
    ASSERT_GT(litAt, 0);
    EXPECT_LT(litAt - published2, 2.3); // at the end of the current cycle
    sim::sleepMs(1500);
    EXPECT_EQ(edgesAfter(litAt).size(), 0u) << "the LED went dark again";
    EXPECT_EQ(sim::gpioReadLevel(board.root(), 202), 1);

    board.stop(daemon);
    EXPECT_EQ(board.wait(daemon, 5000), 128 + 15);
    EXPECT_EQ(sim::readFile(daemon.stderrPath), "");
}

// Started again in the middle of an update (its predecessor killed while the
// LED was lit): it blinks at once, before any event.
TEST_F(LedDaemon, StartedDuringAnUpdateBlinksAtOnce)
{
    setFlag("true");
    double t = sim::timeOfDay();
    sim::Process daemon = board.start("ledIndicator", {}, "ledIndicator");
    ASSERT_TRUE(sim::waitFor([&] { return edgesAfter(t).size() >= 3; }, 8000));
    std::vector<sim::LedEdge> e = edgesAfter(t);
    EXPECT_LT(e[0].time - t, 1.5) << "blinking began late";
    for (size_t i = 1; i < 3; ++i) {
        double span = e[i].time - e[i - 1].time;
        EXPECT_GT(span, 0.95) << i;
        EXPECT_LT(span, 1.3) << i;
    }
    board.stop(daemon, SIGKILL);
    board.wait(daemon, 5000);
}

TEST_F(LedDaemon, WithoutAnEventBusEndsWith255)
{
    // The bus folder is a plain file: no connection can be opened.
    ASSERT_TRUE(sim::writeFile(board.path("/tmp/platform/bus"), ""));
    std::string out, err;
    EXPECT_EQ(board.run("ledIndicator", {}, &out, &err, 10000), 255);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("eventbus_open: "), std::string::npos) << err;
    EXPECT_EQ(exported(202), 0);
}

TEST_F(LedDaemon, RefusedSubscriptionIsReportedWithTheSystemsTextAloneAndEndsWith254)
{
    // The bus connection opens; writing its topic list is refused.
    std::map<std::string, std::string> env =
        sim::withFaults({{"SIM_FAIL_OPEN_SUFFIX", "/topics.tmp"}, {"SIM_FAIL_OPEN_ERRNO", std::to_string(EACCES)}});
    // The daemon leaves its open connection to the end of the process on
    // this early exit: no leak report in the sanitizer build.
    env["ASAN_OPTIONS"] += ":detect_leaks=0";
    std::string out, err;
    EXPECT_EQ(board.run("ledIndicator", {}, &out, &err, 10000, env), 254);
    EXPECT_EQ(out, "");
    // The platform names its call; the daemon adds the system's text alone.
    std::string text = std::string(strerror(EACCES)) + "\n";
    EXPECT_EQ(err, "eventbus_subscribe: " + text + text);
}

// During an update the status store is torn, then missing, at an event:
// the LED goes on blinking (a steady LED would tell a user it is safe to
// power off), and the daemon says why once. A flag written false again
// ends the blinking.
TEST_F(LedDaemon, AStoreThatCannotSayKeepsTheBlinking)
{
    sim::Process daemon = board.start("ledIndicator", {}, "ledIndicator");
    setFlag("true");
    ASSERT_TRUE(publishUntil([&] { return sim::readLedLog(log).size() >= 3; }, 8000));
    const std::string status = board.path("/tmp/platform/status.json");
    ASSERT_TRUE(sim::writeFile(status, "{\"system\":{\"update\":{\"progr"));
    publish();
    double t = sim::timeOfDay();
    ASSERT_TRUE(sim::waitFor([&] { return edgesAfter(t).size() >= 3; }, 8000)) << "the blinking stopped";
    ASSERT_EQ(unlink(status.c_str()), 0);
    publish();
    t = sim::timeOfDay();
    ASSERT_TRUE(sim::waitFor([&] { return edgesAfter(t).size() >= 3; }, 8000)) << "the blinking stopped";
    std::string err = sim::readFile(daemon.stderrPath);
    EXPECT_NE(err.find("ledIndicator: the status store cannot be read at an event; the LED keeps its last request "
                       "(blinking)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("holds no update flag"), std::string::npos) << "told once per run: " << err;

    setFlag("false");
    publish();
    double t2 = sim::timeOfDay();
    double litAt = litAfter(t2);
    ASSERT_GT(litAt, 0);
    sim::sleepMs(2500);
    EXPECT_EQ(edgesAfter(litAt).size(), 0u) << "still blinking after the flag went false";
}

// The bus folder is removed under the daemon: within about a second it
// notices that its connection is gone, says so and subscribes again, so the
// next update's event still starts the blinking.
TEST_F(LedDaemon, ABusFolderRemovedUnderItIsNoticedAndSubscribedAgain)
{
    sim::Process daemon = board.start("ledIndicator", {}, "ledIndicator");
    ASSERT_TRUE(publishUntil([&] { return sim::gpioReadLevel(board.root(), 202) == 1; }, 5000));
    std::string out;
    ASSERT_EQ(board.run("/bin/rm", {"-rf", board.path("/tmp/platform/bus")}, &out), 0);
    ASSERT_TRUE(sim::waitFor(
        [&] { return sim::readFile(daemon.stderrPath).find("subscribed again") != std::string::npos; }, 10000))
        << "the daemon never noticed: " << sim::readFile(daemon.stderrPath);
    EXPECT_NE(sim::readFile(daemon.stderrPath)
                  .find("ledIndicator: the bus connection was gone (its folder removed); subscribed again\n"),
              std::string::npos)
        << sim::readFile(daemon.stderrPath);
    setFlag("true");
    double t = sim::timeOfDay();
    publish();
    ASSERT_TRUE(sim::waitFor([&] { return edgesAfter(t).size() >= 3; }, 8000)) << "the event was not heard";
    EXPECT_TRUE(board.finished(daemon) == false);
}

} // namespace
