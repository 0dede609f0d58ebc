// The box's daemons killed and started again: one instance of each per box,
// and what a start in the middle of the box's life does.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board.h"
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

} // namespace
