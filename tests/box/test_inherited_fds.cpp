// No descriptor of a program of the box (serial port, store locks, event
// bus, sysfs GPIO files) may stay open in a program it starts: each case
// puts a recorder in place of the started program, which lists the
// descriptors it inherited (above 2, its own script aside).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "gpio_model.h"
#include "sim_gpio.h"
#include "platform.h"

namespace {

// Lists the descriptors it was started with: ls, run in a subshell whose
// output alone is redirected, inherits them all (the shell keeps its own
// script's descriptor close-on-exec) and adds only its own listing's.
const char kRecorder[] = "#!/bin/sh\n"
                         "log=\"$BOX_ROOT/sim/log/fds-${0##*/}\"\n"
                         "(exec ls -l /proc/self/fd) > \"$log.tmp\" 2>&1\n"
                         "mv \"$log.tmp\" \"$log.log\"\n";

void installRecorder(const sim::Board &board, const std::string &boxPath)
{
    ASSERT_TRUE(sim::writeFile(board.path(boxPath), kRecorder, 0755));
}

// "N -> target" of each descriptor above 2 of this process that a program
// it starts inherits: the test's own surroundings, not the box's.
std::vector<std::string> surroundings()
{
    std::vector<std::string> out;
    for (int fd = 3; fd < 1024; ++fd) {
        int flags = fcntl(fd, F_GETFD);
        if (flags < 0 || (flags & FD_CLOEXEC))
            continue;
        char target[PATH_MAX];
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
        if (n > 0)
            out.push_back(std::to_string(fd) + " -> " + std::string(target, (size_t)n));
    }
    return out;
}

// The inherited descriptors the recorder at boxPath listed, as "N -> target"
// (empty when none), the listing's own and the test's surroundings aside;
// fails when it never ran.
std::vector<std::string> inherited(const sim::Board &board, const std::string &boxPath, int timeoutMs)
{
    std::string name = boxPath.substr(boxPath.rfind('/') + 1);
    std::string log = board.path("/sim/log/fds-" + name + ".log");
    EXPECT_TRUE(sim::waitFor([&] { return access(log.c_str(), R_OK) == 0; }, timeoutMs)) << name << " never started";
    std::vector<std::string> out, around = surroundings();
    std::istringstream in(sim::readFile(log));
    std::string line;
    while (std::getline(in, line)) {
        size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            continue;
        size_t blank = line.rfind(' ', arrow - 1);
        std::string fd = line.substr(blank + 1, arrow - blank - 1), target = line.substr(arrow + 4);
        std::string entry = fd + " -> " + target;
        if (atoi(fd.c_str()) <= 2 || target.compare(0, 6, "/proc/") == 0 ||
            std::find(around.begin(), around.end(), entry) != around.end())
            continue;
        out.push_back(entry);
    }
    return out;
}

std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const auto &x : v)
        s += x + "\n";
    return s;
}

// What the recorder at boxPath, started by the daemon, listed; then the
// daemon is stopped.
std::string listedThenStop(sim::Board &board, sim::Process &daemon, const std::string &boxPath)
{
    std::string fds = joined(inherited(board, boxPath, 30000));
    board.stop(daemon, SIGKILL);
    board.wait(daemon, 5000);
    return fds;
}

TEST(InheritedDescriptors, ConsoleKeeperStartedByModuleLink)
{
    sim::Board board;
    installRecorder(board, "/mnt/mtd/bin/consoleKeeper");
    sim::Process bank = board.start(sim::simDir() + "/kvdbank", {}, "bank");
    ASSERT_TRUE(sim::waitFor([&] { return access(board.path("/dev/ttyS10").c_str(), F_OK) == 0; }, 10000));
    std::string out;
    EXPECT_EQ(board.run("moduleLink", {}, &out, nullptr, 60000), 0) << out;
    EXPECT_EQ(joined(inherited(board, "/mnt/mtd/bin/consoleKeeper", 10000)), "");
    board.stop(bank);
    board.wait(bank, 10000);
}

TEST(InheritedDescriptors, ConsoleClientStartedByConsoleKeeper)
{
    sim::Board board;
    installRecorder(board, "/mnt/mtd/bin/telnet_client");
    sim::Process keeper = board.start("consoleKeeper", {}, "consoleKeeper");
    EXPECT_EQ(listedThenStop(board, keeper, "/mnt/mtd/bin/telnet_client"), "");
}

TEST(InheritedDescriptors, CurlStartedByModuleFwUpdate)
{
    sim::Board board;
    board.useInThisProcess();
    ASSERT_EQ(factory_write_data("ProductID", "KVD-4X"), 0);
    ASSERT_TRUE(sim::writeFile(board.path("/mnt/mtd/etc/moduleWebPassword"),
                               sim::readFile(sim::sourceDir() + "/moduleFwUpdate/moduleWebPassword"), 0600));
    installRecorder(board, "/bin/curl");
    ASSERT_TRUE(sim::writeFile(board.path("/sim/work/module.bin"), std::string(3000, 'm')));
    ASSERT_EQ(board.run(sim::binDir() + "/fwpkg",
                        {"create", board.path("/tmp/fw1830.bin"), "--child", board.path("/sim/work/module.bin"),
                         "--product", "KVD-4X"}),
              0);
    sim::Process daemon = board.start("moduleFwUpdate", {}, "daemon");
    ASSERT_TRUE(sim::waitFor(
        [&] {
            int ready = 0;
            user_status_query_boolean("{\"system\":{\"slaveMcu\":{\"isReady\":false}}}", &ready);
            return ready == 1;
        },
        10000));
    ASSERT_EQ(board.run("boxctl", {"publish", "CURLUpdatePath", "/tmp/fw1830.bin"}), 0);
    EXPECT_EQ(listedThenStop(board, daemon, "/bin/curl"), "");
}

TEST(InheritedDescriptors, NetworkScriptStartedByResetButton)
{
    sim::Board board;
    sim::GpioTree gpio{board.root()};
    if (!gpio.model())
        GTEST_SKIP() << "runs on the FUSE GPIO model, which cannot be mounted here: " << gpio.why();
    installRecorder(board, "/mnt/mtd/etc/init.d/network.sh");
    sim::Process daemon = board.start("resetButton", {"DEFAULT", "x"}, "resetButton");
    ASSERT_TRUE(sim::waitFor(
        [&] { return sim::readFile(daemon.stdoutPath).find("#Reset diffTime") != std::string::npos; }, 5000));
    sim::Process button =
        board.start(sim::simDir() + "/sim_button", {board.root(), "press@0", "release@10.3"}, "button");
    EXPECT_EQ(listedThenStop(board, daemon, "/mnt/mtd/etc/init.d/network.sh"), "");
    board.wait(button, 20000);
}

} // namespace
