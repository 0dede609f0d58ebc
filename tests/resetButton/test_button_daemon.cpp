// resetButton end to end: the button driven by the simulated button, the
// LED watched by the LED recorder, the configuration and the event bus
// reached through boxctl. The long holds run in real time, one board each,
// so they can run in parallel with other suites.
#include <gtest/gtest.h>
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board.h"
#include "gpio_model.h"
#include "sim_gpio.h"

namespace {

size_t count(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

size_t litEdges(const std::vector<sim::LedEdge> &edges, size_t from)
{
    size_t n = 0;
    for (size_t i = from; i < edges.size(); ++i)
        n += edges[i].lit ? 1 : 0;
    return n;
}

// The shortest phase, dark or lit, between the edges recorded from `from`
// on (a blink is a second dark, then a second lit; the last lit phase
// lasts). A loaded machine only lengthens the phases.
double shortestPhase(const std::vector<sim::LedEdge> &edges, size_t from)
{
    double shortest = 1e9;
    for (size_t i = from; i + 1 < edges.size(); ++i)
        shortest = std::min(shortest, edges[i + 1].time - edges[i].time);
    return shortest;
}

class ResetButtonDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!gpio.model())
            GTEST_SKIP() << "runs on the FUSE GPIO model, which cannot be mounted here: " << gpio.why();
    }
    int exported(int line)
    {
        sim::GpioLineState st = {-1, -1, -1};
        EXPECT_EQ(sim::gpioLineState(board.root(), line, &st), 0);
        return st.exported;
    }
    void startRecorder()
    {
        ledLog = board.path("/sim/log/led.log");
        recorder = board.start(sim::simDir() + "/sim_led_recorder", {board.root(), ledLog, "2"}, "recorder");
        ASSERT_TRUE(sim::waitFor([&] { return !sim::readLedLog(ledLog).empty(); }, 5000));
    }
    void TearDown() override
    {
        if (recorder.pid > 0) {
            board.stop(recorder);
            board.wait(recorder, 5000);
        }
    }
    std::string output() { return sim::readFile(daemon.stdoutPath); }
    bool waitForOutput(const std::string &needle, size_t times, int timeoutMs)
    {
        return sim::waitFor([&] { return count(output(), needle) >= times; }, timeoutMs);
    }
    std::string bootProto()
    {
        std::string out;
        board.run("boxctl", {"config", "get", "network.eth0.bootProto"}, &out);
        return out;
    }
    std::string header()
    {
        return "[main] [382] 1: " + sim::binDir() + "/resetButton, 2: DEFAULT\r\n"
               "[initResetDefault] [109] cmdStr: /sys/class/gpio/gpio205/direction\n";
    }
    sim::Board board;
    sim::GpioTree gpio{board.root()};
    sim::Process daemon, recorder;
    std::string ledLog;
};

TEST_F(ResetButtonDaemon, CommandLineCases)
{
    const std::string exe = sim::binDir() + "/resetButton";
    const std::string usage = "Usage: " + exe +
                              " [function name] [level:binary]\n[function name] LED/RESET\n"
                              "[level] 0: low voltage, 1: high voltage, 2: query state\n\n";
    struct Row {
        std::vector<std::string> args;
        std::string out;
        int status;
        bool setsUpButton;
    } rows[] = {
        {{}, usage, 255, false},
        {{"DEFAULT", "x", "y"}, usage, 255, false},
        {{"DEFAULT"}, "[main] [382] 1: " + exe + ", 2: DEFAULT\r\n", 0, false},
        {{"LED", "1"},
         "[main] [382] 1: " + exe + ", 2: LED\r\n[initResetDefault] [109] cmdStr: /sys/class/gpio/gpio205/direction\n"
         "[main] [401] No match function to do.\r\n",
         0, true},
    };
    for (const Row &r : rows) {
        ASSERT_EQ(gpio.reset(), 0);
        std::string out;
        EXPECT_EQ(board.run("resetButton", r.args, &out, nullptr, 10000), r.status) << r.args.size();
        EXPECT_EQ(out, r.out);
        // Line 205 is set up as an input before the first argument is judged.
        EXPECT_EQ(exported(205), r.setsUpButton ? 1 : 0);
        if (r.setsUpButton) {
            EXPECT_EQ(sim::readFile(sim::gpioDirectionPath(board.root(), 205)), "in\n");
        }
    }
}

TEST_F(ResetButtonDaemon, ShortPressOnlyPrintsTheReleaseLine)
{
    daemon = board.start("resetButton", {"DEFAULT", "x"}, "resetButton");
    // The first sample finds the button released.
    ASSERT_TRUE(waitForOutput("#Reset diffTime: 0\r\n", 1, 5000)) << output();
    EXPECT_EQ(output(), header() + "#Reset diffTime: 0\r\n");
    ASSERT_EQ(board.run(sim::simDir() + "/sim_button", {board.root(), "press@0", "release@1.5"}), 0);
    ASSERT_TRUE(waitForOutput("#Reset diffTime: 0\r\n", 2, 5000)) << output();
    sim::sleepMs(200);
    EXPECT_EQ(output(), header() + "#Reset diffTime: 0\r\n#Reset diffTime: 0\r\n");
    EXPECT_EQ(sim::readFile(board.path("/sim/log/network.log")), "");
    EXPECT_EQ(exported(202), 0); // no LED work
    EXPECT_EQ(exported(203), 0);

    // The button's value file disappears (the line is unexported): told
    // once, the listener goes on sampling, after about 1 s without a level
    // it sets the line up again by itself, and the button works again.
    // Timed from the unexport: the daemon's report may reach this test late
    // on a loaded machine, the setting up cannot come earlier.
    double gone = sim::monotonicSeconds();
    ASSERT_EQ(sim::gpioWriteFile(board.path("/sys/class/gpio/unexport"), "205"), 0);
    ASSERT_TRUE(waitForOutput("Cannot open value file.\n", 1, 5000)) << output();
    ASSERT_TRUE(sim::waitFor([&] { return exported(205) == 1; }, 10000)) << "the line was never set up again";
    EXPECT_GE(sim::monotonicSeconds() - gone, 0.5) << "set up again at once, not after a while";
    EXPECT_EQ(sim::readFile(sim::gpioDirectionPath(board.root(), 205)), "in\n");
    EXPECT_EQ(kill(daemon.pid, 0), 0);
    ASSERT_EQ(sim::gpioSetLevel(board.root(), 205, 0), 0);
    sim::sleepMs(300);
    ASSERT_EQ(sim::gpioSetLevel(board.root(), 205, 1), 0);
    ASSERT_TRUE(waitForOutput("#Reset diffTime: 0\r\n", 3, 5000)) << output();
    sim::sleepMs(200);
    EXPECT_EQ(output(), header() + "#Reset diffTime: 0\r\n#Reset diffTime: 0\r\nCannot open value file.\n"
                                   "#Reset diffTime: 0\r\n");
    EXPECT_EQ(sim::readFile(daemon.stderrPath),
              "reset button: line 205 has no value file; setting it up again (export, direction in)\n");
}

// The configuration cannot be written (its lock file is a folder): the
// switch says so and that the mode is unchanged; no script, no blinks.
TEST_F(ResetButtonDaemon, ASwitchThatCannotBeSavedIsNotAcknowledged)
{
    ASSERT_EQ(board.run("boxctl", {"config", "update", "{\"network\":{\"eth0\":{\"bootProto\":\"STATIC\"}}}"}), 0);
    ASSERT_EQ(unlink(board.path("/mnt/mtd/platform/config.lock").c_str()), 0);
    ASSERT_EQ(mkdir(board.path("/mnt/mtd/platform/config.lock").c_str(), 0755), 0);
    daemon = board.start("resetButton", {"DEFAULT", "x"}, "resetButton");
    ASSERT_TRUE(waitForOutput("#Reset diffTime: 0\r\n", 1, 5000)) << output();
    ASSERT_EQ(board.run(sim::simDir() + "/sim_button", {board.root(), "press@0", "release@10.3"}), 0);
    ASSERT_TRUE(waitForOutput("#Reset diffTime: 0\r\n", 2, 5000)) << output();
    sim::sleepMs(300);
    EXPECT_EQ(output(), header() + "#Reset diffTime: 0\r\nNow is IP Mode Change.\nNow STATIC->DHCP\n"
                                   "user_config_update({\"network\":{\"eth0\":{\"bootProto\":\"DHCP\"}}}) failed!\n"
                                   "Addressing mode unchanged: network.eth0.bootProto is still \"STATIC\".\n"
                                   "#Reset diffTime: 0\r\n");
    EXPECT_NE(bootProto().find("\"STATIC\""), std::string::npos);
    EXPECT_EQ(sim::readFile(board.path("/sim/log/network.log")), "");
    EXPECT_EQ(exported(202), 0); // no blinks
    EXPECT_EQ(exported(203), 0);
    EXPECT_NE(sim::readFile(daemon.stderrPath).find("configuration store: cannot lock"), std::string::npos);
}

TEST_F(ResetButtonDaemon, TenSecondHoldsSwitchBetweenDhcpAndStatic)
{
    ASSERT_EQ(board.run("boxctl", {"config", "update",
                                   "{\"network\":{\"eth0\":{\"bootProto\":\"DHCP\",\"ipAddress\":\"10.0.0.2\"}}}"}),
              0);
    startRecorder();
    daemon = board.start("resetButton", {"DEFAULT", "x"}, "resetButton");
    ASSERT_TRUE(waitForOutput("#Reset diffTime: 0\r\n", 1, 5000)) << output();
    size_t before = sim::readLedLog(ledLog).size();
    sim::Process button = board.start(sim::simDir() + "/sim_button",
                                      {board.root(), "press@0", "release@10.3", "press@15.5", "release@25.8"}, "button");

    const std::string network = "/bin/sh /mnt/mtd/etc/init.d/network.sh & success!\r\n";
    ASSERT_TRUE(waitForOutput("Blink 2 Time!!!\n", 1, 20000)) << output();
    ASSERT_TRUE(waitForOutput("#Reset diffTime: 0\r\n", 2, 3000)) << output();
    EXPECT_EQ(output(), header() + "#Reset diffTime: 0\r\nNow is IP Mode Change.\nNow DHCP->STATIC\n" + network +
                            "Blink 1 Time!!!\nBlink 2 Time!!!\n#Reset diffTime: 0\r\n");
    EXPECT_NE(bootProto().find("\"STATIC\""), std::string::npos);
    EXPECT_EQ(count(sim::readFile(board.path("/sim/log/network.log")), "network.sh"), 1u);
    std::vector<sim::LedEdge> edges = sim::readLedLog(ledLog);
    EXPECT_EQ(litEdges(edges, before), 2u);
    EXPECT_GE(shortestPhase(edges, before), 0.8) << "a blink's dark or lit second cut short";
    before = edges.size();

    ASSERT_TRUE(waitForOutput("Blink 4 Time!!!\n", 1, 30000)) << output();
    ASSERT_TRUE(waitForOutput("#Reset diffTime: 0\r\n", 3, 3000)) << output();
    EXPECT_NE(output().find("Now is IP Mode Change.\nNow STATIC->DHCP\n" + network +
                            "Blink 1 Time!!!\nBlink 2 Time!!!\nBlink 3 Time!!!\nBlink 4 Time!!!\n#Reset diffTime: 0\r\n"),
              std::string::npos)
        << output();
    EXPECT_NE(bootProto().find("\"DHCP\""), std::string::npos);
    std::string ip;
    board.run("boxctl", {"config", "get", "network.eth0.ipAddress"}, &ip);
    EXPECT_NE(ip.find("10.0.0.2"), std::string::npos); // the rest of the branch is kept
    EXPECT_EQ(count(sim::readFile(board.path("/sim/log/network.log")), "network.sh"), 2u);
    EXPECT_EQ(litEdges(sim::readLedLog(ledLog), before), 4u);
    EXPECT_GE(shortestPhase(sim::readLedLog(ledLog), before), 0.8) << "a blink's dark or lit second cut short";
    EXPECT_EQ(sim::gpioReadLevel(board.root(), 202), 1); // left lit
    EXPECT_EQ(board.wait(button, 5000), 0);
    EXPECT_EQ(sim::readFile(daemon.stderrPath), "");
}

// A kernel driver holds the LED line 202: the daemon starts and watches the
// button, but the first blink that acknowledges a switch cannot set the LED
// up and ends the program (status 1, as every GPIO file that cannot be
// opened for writing does): the switch is made, saved and its script run,
// and from then on the button is no longer watched.
TEST_F(ResetButtonDaemon, WithTheLedLineHeldItEndsAtTheFirstBlinkAfterASwitch)
{
    ASSERT_EQ(sim::gpioControl(board.root(), "held 202 1"), 0);
    ASSERT_EQ(board.run("boxctl", {"config", "update", "{\"network\":{\"eth0\":{\"bootProto\":\"DHCP\"}}}"}), 0);
    daemon = board.start("resetButton", {"DEFAULT", "x"}, "resetButton");
    ASSERT_TRUE(waitForOutput("#Reset diffTime: 0\r\n", 1, 5000)) << output();
    ASSERT_EQ(board.run(sim::simDir() + "/sim_button", {board.root(), "press@0", "release@10.3"}), 0);
    EXPECT_EQ(board.wait(daemon, 20000), 1) << output();
    EXPECT_EQ(output(), header() + "#Reset diffTime: 0\r\nNow is IP Mode Change.\nNow DHCP->STATIC\n"
                                   "/bin/sh /mnt/mtd/etc/init.d/network.sh & success!\r\nCannot open direction file.\n");
    EXPECT_NE(bootProto().find("\"STATIC\""), std::string::npos);
    // The script runs in the background: it records its run on its own time.
    EXPECT_TRUE(sim::waitFor(
        [&] { return count(sim::readFile(board.path("/sim/log/network.log")), "network.sh") == 1; }, 5000));
}

TEST_F(ResetButtonDaemon, NineteenSecondHoldRequestsTheFactoryDefault)
{
    sim::Process listener = board.start("boxctl", {"listen", "UpgradeSlaveVersionQuery", "--count", "1", "--timeout", "60"},
                                        "listen");
    ASSERT_TRUE(sim::waitFor([&] { return sim::readFile(listener.stdoutPath) == "listening\n"; }, 5000));
    startRecorder();
    // Pressed once the listener runs (a hold already in progress at its
    // start counts for nothing), never released during the hold.
    daemon = board.start("resetButton", {"DEFAULT", "x"}, "resetButton");
    ASSERT_TRUE(waitForOutput("#Reset diffTime: 0\r\n", 1, 5000)) << output();
    ASSERT_EQ(sim::gpioSetLevel(board.root(), 205, 0), 0);
    size_t before = sim::readLedLog(ledLog).size();

    EXPECT_EQ(board.wait(listener, 40000), 0);
    EXPECT_EQ(sim::readFile(listener.stdoutPath),
              "listening\n{\"topic\":\"UpgradeSlaveVersionQuery\",\"payload\":\"Sys Default\\r\"}\n");
    ASSERT_TRUE(waitForOutput("Done!!!\n", 1, 15000)) << output();
    EXPECT_EQ(output(), header() + "#Reset diffTime: 0\r\nNow is Reset Default Mode.\nNUC977 & KVD Start To Reset Default.\nDone!!!\n");
    EXPECT_EQ(litEdges(sim::readLedLog(ledLog), before), 3u);

    // The listener has ended: a release is no longer seen; the process stays.
    ASSERT_EQ(sim::gpioSetLevel(board.root(), 205, 1), 0);
    sim::sleepMs(300);
    EXPECT_EQ(count(output(), "#Reset"), 1u);
    EXPECT_EQ(kill(daemon.pid, 0), 0);
    EXPECT_EQ(sim::readFile(daemon.stderrPath), "");
}

// A second subscriber that never reads (stopped, its queue full) does not
// take the request; the real consumer does. The button says what is known:
// taken by some, not by all, and that the reset starts; it is acknowledged
// and never asked again.
TEST_F(ResetButtonDaemon, AFactoryDefaultThatSomeSubscribersDidNotTakeIsNotAskedAgain)
{
    sim::Process listener = board.start("boxctl", {"listen", "UpgradeSlaveVersionQuery", "--count", "2", "--timeout", "60"},
                                        "listen");
    sim::Process full = board.start("boxctl", {"listen", "UpgradeSlaveVersionQuery", "--count", "1", "--timeout", "60"},
                                    "full");
    ASSERT_TRUE(sim::waitFor([&] { return sim::readFile(listener.stdoutPath) == "listening\n"; }, 5000));
    ASSERT_TRUE(sim::waitFor([&] { return sim::readFile(full.stdoutPath) == "listening\n"; }, 5000));
    ASSERT_EQ(kill(full.pid, SIGSTOP), 0);
    const std::string bus = board.path("/tmp/platform/bus");
    const std::string prefix = "c." + std::to_string(full.pid) + ".";
    std::string queue;
    if (DIR *d = opendir(bus.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
                queue = bus + "/" + e->d_name + "/queue";
        closedir(d);
    }
    ASSERT_FALSE(queue.empty());
    ASSERT_EQ(truncate(queue.c_str(), 1024 * 1024), 0);
    startRecorder();
    // Pressed once the listener runs (a hold already in progress at its
    // start counts for nothing).
    daemon = board.start("resetButton", {"DEFAULT", "x"}, "resetButton");
    ASSERT_TRUE(waitForOutput("#Reset diffTime: 0\r\n", 1, 5000)) << output();
    ASSERT_EQ(sim::gpioSetLevel(board.root(), 205, 0), 0);
    size_t before = sim::readLedLog(ledLog).size();

    ASSERT_TRUE(waitForOutput("Done!!!\n", 1, 40000)) << output();
    EXPECT_EQ(output(), header() + "#Reset diffTime: 0\r\nNow is Reset Default Mode.\n"
                                   "Reset Default request taken by some subscribers, not by all: the reset may be "
                                   "under way; it is not sent again.\nNUC977 & KVD Start To Reset Default.\nDone!!!\n");
    EXPECT_NE(sim::readFile(daemon.stderrPath)
                  .find("publishEvent(UpgradeSlaveVersionQuery SYSTEM_CMD_REQ_DEFAULT!): " + std::string(strerror(ENOSPC))),
              std::string::npos)
        << sim::readFile(daemon.stderrPath);
    EXPECT_EQ(litEdges(sim::readLedLog(ledLog), before), 3u);
    // Held on, and let go: nothing more is asked.
    sim::sleepMs(2000);
    ASSERT_EQ(sim::gpioSetLevel(board.root(), 205, 1), 0);
    sim::sleepMs(300);
    EXPECT_EQ(sim::readFile(listener.stdoutPath),
              "listening\n{\"topic\":\"UpgradeSlaveVersionQuery\",\"payload\":\"Sys Default\\r\"}\n");
    kill(full.pid, SIGCONT);
    board.stop(full);
    board.stop(listener);
}

// The bus cannot be used (its folder is a file): the request is reported as
// not sent, nothing is acknowledged, and the button is still watched. The
// user, with no feedback, holds on for 12 s more: the rest of the hold
// counts for nothing, so its release switches no addressing mode.
TEST_F(ResetButtonDaemon, AFactoryDefaultThatCannotBeSentIsNotAcknowledged)
{
    ASSERT_EQ(board.run("boxctl", {"config", "update", "{\"network\":{\"eth0\":{\"bootProto\":\"DHCP\"}}}"}), 0);
    ASSERT_TRUE(sim::writeFile(board.path("/tmp/platform/bus"), "not a folder"));
    daemon = board.start("resetButton", {"DEFAULT", "x"}, "resetButton");
    ASSERT_TRUE(waitForOutput("#Reset diffTime: 0\r\n", 1, 5000)) << output();
    ASSERT_EQ(sim::gpioSetLevel(board.root(), 205, 0), 0);
    ASSERT_TRUE(waitForOutput("hold the button again to retry.\n", 1, 40000)) << output();
    sim::sleepMs(12000);
    ASSERT_EQ(sim::gpioSetLevel(board.root(), 205, 1), 0);
    ASSERT_TRUE(waitForOutput("#Reset diffTime: 0\r\n", 2, 5000)) << output();
    sim::sleepMs(300);
    EXPECT_EQ(output(), header() + "#Reset diffTime: 0\r\nNow is Reset Default Mode.\n"
                                   "Reset Default request not sent: nothing was reset; hold the button again to "
                                   "retry.\n#Reset diffTime: 0\r\n");
    EXPECT_NE(sim::readFile(daemon.stderrPath)
                  .find("publishEvent(UpgradeSlaveVersionQuery SYSTEM_CMD_REQ_DEFAULT!): " + std::string(strerror(ENOTDIR))),
              std::string::npos)
        << sim::readFile(daemon.stderrPath);
    EXPECT_EQ(exported(202), 0); // no blinks
    EXPECT_NE(bootProto().find("\"DHCP\""), std::string::npos);
    EXPECT_EQ(sim::readFile(board.path("/sim/log/network.log")), "");
}

TEST_F(ResetButtonDaemon, ReadsWithoutALevelAreNoPress)
{
    daemon = board.start("resetButton", {"DEFAULT", "x"}, "resetButton");
    ASSERT_TRUE(waitForOutput("#Reset diffTime: 0\r\n", 1, 5000)) << output();
    // The button's value file reads empty for 10.5 s, then its reads fail
    // for 10 s: 20.5 s without a level are no hold, and are told once.
    ASSERT_EQ(sim::gpioSetReadFault(board.root(), 205, sim::GPIO_FAULT_EMPTY), 0);
    sim::sleepMs(10500);
    ASSERT_EQ(sim::gpioSetReadFault(board.root(), 205, EIO), 0);
    sim::sleepMs(10000);
    ASSERT_EQ(sim::gpioSetReadFault(board.root(), 205, sim::GPIO_FAULT_NONE), 0);
    sim::sleepMs(300);
    // After a good sample the next run without a level is told again.
    ASSERT_EQ(sim::gpioSetReadFault(board.root(), 205, EIO), 0);
    sim::sleepMs(300);
    ASSERT_EQ(sim::gpioSetReadFault(board.root(), 205, sim::GPIO_FAULT_NONE), 0);
    sim::sleepMs(300);
    // Released all along: no press, no release edge.
    EXPECT_EQ(output(), header() + "#Reset diffTime: 0\r\n");
    const std::string told = "reset button: no level read from /sys/class/gpio/gpio205/value (";
    EXPECT_EQ(sim::readFile(daemon.stderrPath), told + "empty read); ignored until one is read\n" + told +
                                                    strerror(EIO) + "); ignored until one is read\n");
    // The button still works.
    ASSERT_EQ(sim::gpioSetLevel(board.root(), 205, 0), 0);
    sim::sleepMs(300);
    ASSERT_EQ(sim::gpioSetLevel(board.root(), 205, 1), 0);
    EXPECT_TRUE(waitForOutput("#Reset diffTime: 0\r\n", 2, 5000)) << output();
}

TEST_F(ResetButtonDaemon, StepsOfTheTimeOfDayDuringAHoldChangeNothing)
{
    // The daemon's time of day is shifted by what the step file holds.
    std::string step = board.path("/sim/clock-step");
    ASSERT_TRUE(sim::writeFile(step, "0"));
    daemon = board.start("resetButton", {"DEFAULT", "x"}, "resetButton",
                         sim::withFaults({{"SIM_CLOCK_STEP_FILE", step}}));
    ASSERT_TRUE(waitForOutput("#Reset diffTime: 0\r\n", 1, 5000)) << output();

    // A 3 s press; an hour forward in the middle of it: a short press.
    ASSERT_EQ(sim::gpioSetLevel(board.root(), 205, 0), 0);
    sim::sleepMs(1500);
    ASSERT_TRUE(sim::writeFile(step, "3600"));
    sim::sleepMs(1500);
    ASSERT_EQ(sim::gpioSetLevel(board.root(), 205, 1), 0);
    ASSERT_TRUE(waitForOutput("#Reset diffTime: 0\r\n", 2, 5000)) << output();
    sim::sleepMs(200);
    EXPECT_EQ(output(), header() + "#Reset diffTime: 0\r\n#Reset diffTime: 0\r\n");

    // A 10.3 s hold; an hour back in the middle of it: still a switch.
    ASSERT_EQ(sim::gpioSetLevel(board.root(), 205, 0), 0);
    sim::sleepMs(5000);
    ASSERT_TRUE(sim::writeFile(step, "0"));
    sim::sleepMs(5300);
    ASSERT_EQ(sim::gpioSetLevel(board.root(), 205, 1), 0);
    ASSERT_TRUE(waitForOutput("Now is IP Mode Change.\n", 1, 5000)) << output();
    EXPECT_EQ(count(output(), "Now is Reset Default Mode."), 0u);
    EXPECT_EQ(sim::readFile(daemon.stderrPath), "");
}

} // namespace
