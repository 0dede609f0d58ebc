// The box's daemons killed and started again: one instance of each per box,
// and what a start in the middle of the box's life does.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <dirent.h>

#include "board.h"
#include "boxinit.h"
#include "sim_gpio.h"

namespace {

struct Daemon {
    const char *name;
    std::vector<std::string> args;
};

const Daemon kDaemons[] = {
    {"moduleFwUpdate", {}},
    {"ledIndicator", {}},
    {"resetButton", {"DEFAULT", "0"}},
    {"consoleKeeper", {}},
};

std::string program(const Daemon &d)
{
    // consoleKeeper judges its listing by its own path: the box's.
    return std::string(d.name) == "consoleKeeper" ? "" : d.name;
}

class OneInstance : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string keeper = sim::readFile(sim::binDir() + "/consoleKeeper");
        ASSERT_FALSE(keeper.empty());
        ASSERT_TRUE(sim::writeFile(board.path("/mnt/mtd/bin/consoleKeeper"), keeper, 0755));
    }
    sim::Process start(const Daemon &d, const std::string &tag)
    {
        std::string p = program(d).empty() ? board.path("/mnt/mtd/bin/consoleKeeper") : program(d);
        return board.start(p, d.args, tag);
    }
    // Waits until the lock file names pid.
    bool holds(const Daemon &d, pid_t pid)
    {
        std::string lock = board.path(std::string("/tmp/") + d.name + ".lock");
        return sim::waitFor([&] { return sim::readFile(lock) == std::to_string(pid) + "\n"; }, 10000);
    }
    sim::Board board;
    sim::GpioTree gpio{board.root()};
};

// The second start of a daemon says so and ends with 255, leaving the first
// alone; once the first is killed (SIGKILL, as the OOM killer ends it), the
// next start runs: a dead holder leaves nothing that stops it.
TEST_F(OneInstance, EachDaemonRunsOncePerBoxAndAgainAfterItsDeath)
{
    for (const Daemon &d : kDaemons) {
        SCOPED_TRACE(d.name);
        sim::Process first = start(d, std::string(d.name) + "-1");
        ASSERT_TRUE(holds(d, first.pid)) << sim::readFile(first.stderrPath);

        sim::Process second = start(d, std::string(d.name) + "-2");
        EXPECT_EQ(board.wait(second, 10000), 255);
        EXPECT_EQ(sim::readFile(second.stderrPath),
                  std::string(d.name) + ": already running (pid " + std::to_string(first.pid) + "); this one ends\n");
        EXPECT_FALSE(board.finished(first)) << "the first one ended";

        board.stop(first, SIGKILL);
        EXPECT_EQ(board.wait(first, 5000), 128 + SIGKILL);
        sim::Process third = start(d, std::string(d.name) + "-3");
        EXPECT_TRUE(holds(d, third.pid)) << sim::readFile(third.stderrPath);
        board.stop(third, SIGKILL);
        board.wait(third, 5000);
    }
}

// What the lock path holds cannot stop a daemon: a FIFO (which would block
// an open) or a folder is no lock; the daemon says so and runs.
TEST_F(OneInstance, ALockPathThatIsNoFileIsToldAndTheDaemonRuns)
{
    const Daemon &d = kDaemons[0];
    ASSERT_EQ(mkfifo(board.path("/tmp/moduleFwUpdate.lock").c_str(), 0644), 0);
    sim::Process daemon = start(d, "moduleFwUpdate");
    ASSERT_TRUE(sim::waitFor(
        [&] { return sim::readFile(daemon.stderrPath).find("one instance per box not checked") != std::string::npos; },
        10000));
    sim::sleepMs(500);
    EXPECT_FALSE(board.finished(daemon));
    board.stop(daemon, SIGKILL);
    board.wait(daemon, 5000);
}

// The box started by its own init from the installed inittab (every line:
// the start-up pass, whose moduleLink finds no serial port here and starts
// consoleKeeper at once, and the four daemons), with the LED recorder
// watching the front LED. The daemons are then killed as the OOM killer
// kills them (SIGKILL), at the worst moment.
class BoxInit : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!gpio.model())
            GTEST_SKIP() << "runs on the FUSE GPIO model, which cannot be mounted here: " << gpio.why();
        ASSERT_TRUE(sim::installBoxStartup(board));
        log = board.path("/sim/log/led.log");
        recorder = board.start(sim::simDir() + "/sim_led_recorder", {board.root(), log, "1"}, "recorder");
        ASSERT_TRUE(sim::waitFor([&] { return !sim::readLedLog(log).empty(); }, 5000));
    }
    void TearDown() override
    {
        sim::stopBoxInit(board, init);
        if (recorder.pid > 0) {
            board.stop(recorder);
            board.wait(recorder, 5000);
        }
    }
    void startBox() { init = sim::startBoxInit(board, sim::installedInittab(board), 1); }
    // The pid in NAME's lock once it names a process of the board other than
    // `not`; 0 when none came within the limit.
    pid_t holder(const std::string &name, pid_t notThis = 0, int timeoutMs = 20000)
    {
        pid_t pid = 0;
        sim::waitFor(
            [&] {
                pid = atoi(sim::readFile(board.path("/tmp/" + name + ".lock")).c_str());
                return pid > 0 && pid != notThis && sim::ofBoard(pid, board.root()) &&
                       sim::readFile("/proc/" + std::to_string(pid) + "/comm") == name + "\n";
            },
            timeoutMs, 20);
        return pid > 0 && pid != notThis ? pid : 0;
    }
    void kill(pid_t pid) { ASSERT_TRUE(sim::signalBoardProcess(pid, SIGKILL, board.root())); }
    std::string output(const std::string &name) { return sim::readFile(board.path("/sim/log/" + name + "-1.out")); }
    std::vector<sim::LedEdge> edgesAfter(double t)
    {
        std::vector<sim::LedEdge> out;
        for (const sim::LedEdge &e : sim::readLedLog(log))
            if (e.time > t)
                out.push_back(e);
        return out;
    }
    // The console clients of the board running now.
    int clients()
    {
        int n = 0;
        std::string prefix = board.root() + "/mnt/mtd/bin/telnet_client";
        if (DIR *d = opendir("/proc")) {
            while (struct dirent *e = readdir(d))
                if (e->d_name[0] >= '0' && e->d_name[0] <= '9') {
                    std::string cmd = sim::readFile(std::string("/proc/") + e->d_name + "/cmdline");
                    n += cmd.compare(0, prefix.size(), prefix) == 0;
                }
            closedir(d);
        }
        return n;
    }
    sim::Board board;
    sim::GpioTree gpio{board.root()};
    std::string log;
    sim::Process recorder, init;
};

// Killed while lit in the middle of an update: init starts it again and it
// blinks at once (the LED never stays steady long enough to look like the
// end of the update).
TEST_F(BoxInit, LedIndicatorKilledWhileLitDuringAnUpdateBlinksAgainAtOnce)
{
    startBox();
    pid_t first = holder("ledIndicator");
    ASSERT_GT(first, 0);
    ASSERT_GT(holder("moduleFwUpdate"), 0); // it puts the flag off at its start
    // An update runs: the flag on, and its event (published until the
    // daemon blinks). Then killed 0.3 s into a lit second.
    ASSERT_EQ(board.run("boxctl", {"status", "update", "{\"system\":{\"update\":{\"progressEvent\":{\"isOn\":true}}}}"}), 0);
    double t0 = sim::timeOfDay();
    ASSERT_TRUE(sim::waitFor(
        [&] {
            std::vector<sim::LedEdge> e = edgesAfter(t0);
            if (e.empty())
                board.run("boxctl", {"publish", "systemStatusConfigChanged", "system.update.progressEvent"});
            return e.size() >= 3 && e.back().lit;
        },
        15000, 100));
    sim::sleepMs(300);
    ASSERT_EQ(sim::gpioReadLevel(board.root(), 202), 1);
    double killedAt = sim::timeOfDay();
    kill(first);
    ASSERT_GT(holder("ledIndicator", first), 0) << "init did not bring it back";
    // Blinking again: dark, lit, dark, lit, 1 s apart.
    ASSERT_TRUE(sim::waitFor([&] { return edgesAfter(killedAt).size() >= 4; }, 15000));
    std::vector<sim::LedEdge> e = edgesAfter(killedAt);
    EXPECT_FALSE(e[0].lit);
    EXPECT_LT(e[0].time - killedAt, 5.0) << "the LED stayed lit after the kill";
    for (size_t i = 2; i < 4; ++i) {
        EXPECT_EQ(e[i].lit, i % 2 == 1) << i;
        double span = e[i].time - e[i - 1].time;
        EXPECT_GT(span, 0.95) << i;
        EXPECT_LT(span, 1.3) << i;
    }
}

// Killed 14 s into a 25 s hold: the listener init starts again finds the
// button held and counts the rest of that hold for nothing (no DHCP/STATIC
// switch for what was meant as a factory default); the next hold counts.
TEST_F(BoxInit, ResetButtonKilledInTheMiddleOfAHoldCountsTheRestForNothing)
{
    ASSERT_EQ(board.run("boxctl", {"config", "update", "{\"network\":{\"eth0\":{\"bootProto\":\"DHCP\"}}}"}), 0);
    startBox();
    pid_t first = holder("resetButton");
    ASSERT_GT(first, 0);
    ASSERT_TRUE(sim::waitFor([&] { return sim::countOf(output("resetButton"), "#Reset diffTime: 0") == 1; }, 10000))
        << output("resetButton");
    ASSERT_EQ(sim::gpioSetLevel(board.root(), 205, 0), 0);
    double pressed = sim::monotonicSeconds();
    sim::sleepMs(14000);
    kill(first);
    ASSERT_GT(holder("resetButton", first), 0) << "init did not bring it back";
    sim::sleepMs((int)((pressed + 25 - sim::monotonicSeconds()) * 1000));
    ASSERT_EQ(sim::gpioSetLevel(board.root(), 205, 1), 0);
    ASSERT_TRUE(sim::waitFor([&] { return sim::countOf(output("resetButton"), "#Reset diffTime: 0") == 2; }, 10000))
        << output("resetButton");
    sim::sleepMs(300);
    EXPECT_EQ(sim::countOf(output("resetButton"), "Now is IP Mode Change."), 0u) << output("resetButton");
    EXPECT_EQ(sim::countOf(output("resetButton"), "Now is Reset Default Mode."), 0u) << output("resetButton");
    EXPECT_EQ(sim::readFile(board.path("/sim/log/network.log")), "");
    std::string config;
    ASSERT_EQ(board.run("boxctl", {"config", "get", "network.eth0.bootProto"}, &config), 0);
    EXPECT_NE(config.find("DHCP"), std::string::npos) << config;

    // The next hold is timed as any: 10 s switch the mode.
    ASSERT_EQ(sim::gpioSetLevel(board.root(), 205, 0), 0);
    sim::sleepMs(10300);
    ASSERT_EQ(sim::gpioSetLevel(board.root(), 205, 1), 0);
    EXPECT_TRUE(sim::waitFor([&] { return sim::countOf(output("resetButton"), "Now DHCP->STATIC") == 1; }, 10000))
        << output("resetButton");
}

// Killed while waiting for its event: init brings it back, and the next
// event is its again.
TEST_F(BoxInit, ModuleFwUpdateKilledBeforeAnEventTakesTheNextOne)
{
    startBox();
    pid_t first = holder("moduleFwUpdate");
    ASSERT_GT(first, 0);
    kill(first);
    pid_t second = holder("moduleFwUpdate", first);
    ASSERT_GT(second, 0) << "init did not bring it back";
    // Published until the new daemon, subscribed, takes it.
    EXPECT_TRUE(sim::waitFor(
        [&] {
            if (output("moduleFwUpdate").find("params=/tmp/elsewhere.bin") != std::string::npos)
                return true;
            board.run("boxctl", {"publish", "CURLUpdatePath", "/tmp/elsewhere.bin"});
            return false;
        },
        15000, 200))
        << output("moduleFwUpdate");
    EXPECT_NE(output("moduleFwUpdate").find("cmdStr="), std::string::npos);
}

// consoleKeeper, started by moduleLink at the end of its pass, killed: its
// init line brings it back; the console clients are four again, and no more.
// The versions it published stay as published: normalised again they
// would read as wrong ones.
TEST_F(BoxInit, ConsoleKeeperKilledComesBackWithFourClientsAndTheVersionsKept)
{
    const std::string key = "device.deviceVersion.others.mcu2.version";
    auto version = [&] {
        std::string out;
        board.run("boxctl", {"status", "get", key}, &out);
        return out;
    };
    // What moduleLink leaves: the module's raw version text.
    ASSERT_EQ(board.run("boxctl", {"status", "update",
                                   "{\"device\":{\"deviceVersion\":{\"others\":{\"mcu2\":{\"version\":\"1.3.25\"}}}}}"}),
              0);
    startBox();
    pid_t first = holder("consoleKeeper");
    ASSERT_GT(first, 0);
    ASSERT_TRUE(sim::waitFor([&] { return clients() == 4; }, 20000)) << clients();
    ASSERT_NE(version().find("1.1.15"), std::string::npos) << version();
    kill(first);
    pid_t second = holder("consoleKeeper", first, 30000);
    ASSERT_GT(second, 0) << "init did not bring it back";
    sim::sleepMs(2000); // it kills the clients and starts them again after 1 s
    EXPECT_TRUE(sim::waitFor([&] { return clients() == 4; }, 20000)) << clients();
    sim::sleepMs(500);
    EXPECT_EQ(clients(), 4);
    EXPECT_NE(version().find("1.1.15"), std::string::npos) << version();
}

} // namespace
