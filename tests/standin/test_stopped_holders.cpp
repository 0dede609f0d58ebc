// The box's daemons, the real programs on the simulated board, while a peer
// is stopped in the middle of a platform call (sim/stopholder.h): none goes
// deaf for longer than the platform's lock limits. Each test prints how long
// its daemon was held up ("held up: ..."), the figures docs/platform-standin.md gives.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "sim_gpio.h"
#include "stopholder.h"

namespace {

void figure(const char *daemon, const char *holder, double seconds)
{
    printf("held up: %s behind a stopped %s: %.2f s\n", daemon, holder, seconds);
    ::testing::Test::RecordProperty(std::string(daemon) + " " + holder, std::to_string(seconds));
}

class StoppedHolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!gpio.model())
            GTEST_SKIP() << "runs on the FUSE GPIO model, which cannot be mounted here: " << gpio.why();
    }
    void TearDown() override
    {
        if (holder.pid > 0) {
            board.stop(holder, SIGKILL);
            board.wait(holder);
        }
        if (recorder.pid > 0) {
            board.stop(recorder);
            board.wait(recorder, 5000);
        }
    }
    void stopHolder(const std::string &point, const std::string &topic = "")
    {
        std::string why;
        ASSERT_TRUE(sim::startStoppedHolder(board, point, topic, &holder, &why)) << why;
    }
    // The stopped holder goes on and ends.
    void releaseHolder(int status)
    {
        kill(holder.pid, SIGCONT);
        EXPECT_EQ(board.wait(holder, 10000), status);
    }
    void startRecorder()
    {
        ledLog = board.path("/sim/log/led.log");
        recorder = board.start(sim::simDir() + "/sim_led_recorder", {board.root(), ledLog, "1"}, "recorder");
        ASSERT_TRUE(sim::waitFor([&] { return !sim::readLedLog(ledLog).empty(); }, 5000));
    }
    std::vector<sim::LedEdge> edgesAfter(double t) { return sim::readLedLogAfter(ledLog, t); }
    int boxctl(const std::vector<std::string> &args) { return board.run("boxctl", args); }
    sim::Board board;
    sim::GpioTree gpio{board.root()};
    sim::Process holder, recorder;
    std::string ledLog;
};

// A publisher stopped half-way through its record in the LED's queue while
// a wake-up waits for the daemon (the daemon was itself stopped a moment,
// so the event before stayed untaken): the LED keeps its 1 s rhythm, and a
// later event is heard at once (the flag going false: steady lit at the end
// of the cycle).
TEST_F(StoppedHolder, APublisherStoppedHalfWayThroughARecordDoesNotStopTheLedBlinking)
{
    startRecorder();
    const std::vector<std::string> publish = {"publish", "systemStatusConfigChanged", "x"};
    sim::Process daemon = board.start("ledIndicator", {}, "ledIndicator");
    ASSERT_EQ(boxctl({"status", "update", R"({"system":{"update":{"progressEvent":{"isOn":true}}}})"}), 0);
    ASSERT_TRUE(sim::waitFor([&] { return sim::readLedLog(ledLog).size() >= 3 || (boxctl(publish), false); }, 8000,
                             300));

    kill(daemon.pid, SIGSTOP);
    ASSERT_EQ(boxctl(publish), 0); // its wake-up waits
    stopHolder("bus-record-half", "systemStatusConfigChanged");
    double t = sim::timeOfDay();
    kill(daemon.pid, SIGCONT);

    ASSERT_TRUE(sim::waitFor([&] { return edgesAfter(t).size() >= 5; }, 12000))
        << "the LED stopped blinking behind the stopped publisher";
    std::vector<sim::LedEdge> e = edgesAfter(t);
    double longest = e[0].time - t;
    for (size_t i = 1; i < e.size(); ++i)
        longest = std::max(longest, e[i].time - e[i - 1].time);
    EXPECT_LT(longest, 1.5) << "the LED kept a state too long";
    figure("ledIndicator (longest LED state)", "publisher", longest);

    ASSERT_EQ(boxctl({"status", "update", R"({"system":{"update":{"progressEvent":{"isOn":false}}}})"}), 0);
    double t2 = sim::timeOfDay();
    ASSERT_EQ(boxctl(publish), 0) << "an event for the LED was dropped";
    ASSERT_TRUE(sim::waitFor(
        [&] {
            std::vector<sim::LedEdge> after = edgesAfter(t2);
            return !after.empty() && after.back().lit && sim::timeOfDay() - after.back().time > 1.5;
        },
        8000));
    EXPECT_LT(edgesAfter(t2).back().time - t2, 2.5) << "the event after the stopped publisher was heard late";

    releaseHolder(0);
    board.stop(daemon);
    EXPECT_EQ(board.wait(daemon, 5000), 128 + 15);
}

// A configuration writer stopped before its rename: a 10 s hold's switch
// waits out the store's 5 s limit, says the mode is unchanged, and the
// button is watched again; the stored mode is what it was.
TEST_F(StoppedHolder, AConfigurationWriterStoppedBeforeItsRenameCostsTheButtonTheStoresLimit)
{
    ASSERT_EQ(boxctl({"config", "update", R"({"network":{"eth0":{"bootProto":"DHCP"}}})"}), 0);
    sim::Process daemon = board.start("resetButton", {"DEFAULT", "x"}, "resetButton");
    auto output = [&] { return sim::readFile(daemon.stdoutPath); };
    ASSERT_TRUE(sim::waitFor([&] { return sim::countOf(output(), "#Reset diffTime: 0\r\n") == 1; }, 5000)) << output();
    stopHolder("config-rename");

    ASSERT_EQ(board.run(sim::simDir() + "/sim_button", {board.root(), "press@0", "release@10.3"}), 0);
    double released = sim::monotonicSeconds();
    ASSERT_TRUE(sim::waitFor([&] { return sim::countOf(output(), "#Reset diffTime: 0\r\n") == 2; }, 20000))
        << "the button's listener stayed behind the stopped writer: " << output();
    double heldUp = sim::monotonicSeconds() - released;
    figure("resetButton (release to listening again)", "configuration writer", heldUp);
    EXPECT_GE(heldUp, 4.9);
    EXPECT_NE(output().find("Addressing mode unchanged: network.eth0.bootProto is still \"DHCP\".\n"),
              std::string::npos)
        << output();
    EXPECT_NE(sim::readFile(daemon.stderrPath)
                  .find("configuration store: lock " + board.path("/mnt/mtd/platform/config.lock") +
                        " not had within 5000 ms"),
              std::string::npos)
        << sim::readFile(daemon.stderrPath);
    EXPECT_EQ(sim::readFile(board.path("/sim/log/network.log")), "");

    releaseHolder(0);
    std::string mode;
    board.run("boxctl", {"config", "get", "network.eth0.bootProto"}, &mode);
    EXPECT_EQ(mode, "\"DHCP\"\n");
    board.stop(daemon, SIGKILL);
    board.wait(daemon);
}

// A subscriber of the factory-default request stopped inside its take, its
// queue locked: the request is not taken, so it is not acknowledged.
TEST_F(StoppedHolder, AFactoryDefaultThatAStoppedSubscriberDidNotTakeIsNotAcknowledged)
{
    stopHolder("bus-take", "UpgradeSlaveVersionQuery");
    sim::Process daemon = board.start("resetButton", {"DEFAULT", "x"}, "resetButton");
    auto output = [&] { return sim::readFile(daemon.stdoutPath); };
    ASSERT_TRUE(sim::waitFor([&] { return output().find("#Reset diffTime: 0") != std::string::npos; }, 5000))
        << output();
    ASSERT_EQ(sim::gpioSetLevel(board.root(), 205, 0), 0);
    ASSERT_TRUE(sim::waitFor([&] { return output().find("Now is Reset Default Mode.\n") != std::string::npos; }, 40000))
        << output();
    sim::sleepMs(1000); // the request's publication waits 200 ms at most
    EXPECT_NE(output().find("Reset Default request not sent"), std::string::npos) << output();
    EXPECT_EQ(output().find("Start To Reset Default"), std::string::npos) << output();
    EXPECT_NE(sim::readFile(daemon.stderrPath).find("locked by another process for more than 200 ms"),
              std::string::npos)
        << sim::readFile(daemon.stderrPath);
    board.stop(daemon, SIGKILL);
    board.wait(daemon);
}

// The starts the console client stub records: "<time> start pid=N ADDRESS NN".
struct ClientStart {
    double time;
    int pid;
    std::string number;
};

std::vector<ClientStart> clientStarts(const sim::Board &b)
{
    std::vector<ClientStart> out;
    std::istringstream in(sim::readFile(b.path("/sim/log/telnet_client.log")));
    std::string line;
    ClientStart s;
    char address[64], number[16];
    while (std::getline(in, line))
        if (sscanf(line.c_str(), "%lf start pid=%d %63s %15s", &s.time, &s.pid, address, number) == 4) {
            s.number = number;
            out.push_back(s);
        }
    return out;
}

// A status writer stopped before its rename: consoleKeeper's cycle loses
// the store's 1 s limit at each write it tries; a killed client is still
// started again in that cycle, and the next cycle comes on time.
TEST_F(StoppedHolder, AStatusWriterStoppedBeforeItsRenameCostsConsoleKeeperTheStoresLimitPerWrite)
{
    sim::Process keeper = board.start("consoleKeeper", {}, "consoleKeeper");
    auto out = [&] { return sim::readFile(keeper.stdoutPath); };
    auto psTimes = [&] {
        std::vector<double> times;
        std::istringstream in(sim::readFile(board.path("/sim/log/ps.log")));
        std::string line;
        while (std::getline(in, line))
            times.push_back(atof(line.c_str()));
        return times;
    };
    ASSERT_TRUE(sim::waitFor([&] { return clientStarts(board).size() == 4; }, 30000)) << out();
    ASSERT_TRUE(sim::waitFor([&] { return psTimes().size() == 1; }, 15000)) << out();
    sim::sleepMs(500); // cycle 1 writes the four flags
    stopHolder("status-rename");
    std::vector<ClientStart> starts = clientStarts(board);
    auto third = std::find_if(starts.begin(), starts.end(), [](const ClientStart &c) { return c.number == "03"; });
    ASSERT_NE(third, starts.end());
    ASSERT_TRUE(sim::signalBoardProcess(third->pid, SIGKILL, board.root()));

    ASSERT_TRUE(sim::waitFor([&] { return psTimes().size() == 2; }, 15000)) << out();
    double cycle = psTimes()[1];
    ASSERT_TRUE(sim::waitFor(
        [&] {
            std::vector<ClientStart> s = clientStarts(board);
            return std::count_if(s.begin(), s.end(), [](const ClientStart &c) { return c.number == "03"; }) == 2;
        },
        10000))
        << "the killed client was not started again behind the stopped writer: " << out();
    double restarted = clientStarts(board).back().time;
    figure("consoleKeeper (cycle to the client's restart)", "status writer", restarted - cycle);
    EXPECT_NE(out().find("telnet_client 03 fail"), std::string::npos) << out();
    EXPECT_NE(sim::readFile(keeper.stderrPath)
                  .find("status store: lock " + board.path("/tmp/platform/status.lock") +
                        " not had within 1000 ms"),
              std::string::npos)
        << sim::readFile(keeper.stderrPath);
    ASSERT_TRUE(sim::waitFor([&] { return psTimes().size() == 3; }, 16000)) << "the next cycle did not come";
    double late = psTimes()[2] - cycle - 10.0;
    figure("consoleKeeper (next cycle late by)", "status writer", late);
    EXPECT_LT(late, 5.0);

    releaseHolder(0);
    board.stop(keeper, SIGKILL);
    board.wait(keeper);
}

} // namespace
