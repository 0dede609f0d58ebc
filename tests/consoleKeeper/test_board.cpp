// The real consoleKeeper on the simulated board: version publication, the
// start-up kill and starts, and the supervision cycles against the console
// client stub, busybox's ps and the scoped killall. Store writes are counted
// by watching the status store's file being replaced (one rename per write).
#include <gtest/gtest.h>
#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "boardroot.h"
#include "platform.h"
#include "storetree.h"

using nlohmann::json;

namespace {

// Counts the writes of the status store: each one renames a new tree file
// onto status.json. The kernel merges an event with an identical one queued
// right before it, so the closes of the files written between two renames
// are watched too; they keep the renames apart.
class StoreWrites {
public:
    explicit StoreWrites(const std::string &dir)
    {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0)
            inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~StoreWrites()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int count()
    {
        alignas(inotify_event) char buf[4096];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof(buf))) > 0) {
            for (char *p = buf; p < buf + n;) {
                auto *e = reinterpret_cast<inotify_event *>(p);
                if ((e->mask & IN_MOVED_TO) && e->len > 0 && std::string(e->name) == "status.json")
                    ++count_;
                p += sizeof(inotify_event) + e->len;
            }
        }
        return count_;
    }

private:
    int fd_ = -1;
    int count_ = 0;
};

struct Start {
    double time;
    int pid;
    std::string address, number;
};

// The start lines the console client stub records.
std::vector<Start> clientStarts(const sim::Board &b)
{
    std::vector<Start> out;
    std::istringstream in(sim::readFile(b.path("/sim/log/telnet_client.log")));
    std::string line;
    while (std::getline(in, line)) {
        Start s;
        char address[64], number[16];
        if (sscanf(line.c_str(), "%lf start pid=%d %63s %15s", &s.time, &s.pid, address, number) == 4) {
            s.address = address;
            s.number = number;
            out.push_back(s);
        }
    }
    return out;
}

std::vector<double> logTimes(const sim::Board &b, const std::string &log)
{
    std::vector<double> out;
    std::istringstream in(sim::readFile(b.path("/sim/log/" + log)));
    std::string line;
    while (std::getline(in, line))
        out.push_back(atof(line.c_str()));
    return out;
}

int startsOf(const std::vector<Start> &starts, const std::string &number)
{
    int n = 0;
    for (const Start &s : starts)
        n += s.number == number;
    return n;
}

int lastPidOf(const std::vector<Start> &starts, const std::string &number)
{
    int pid = -1;
    for (const Start &s : starts)
        if (s.number == number)
            pid = s.pid;
    return pid;
}

using sim::statusTree;

json readyFlag(int module)
{
    json tree = statusTree();
    json::json_pointer p("/system/slaveMcu/module" + std::to_string(module) + "/isReady");
    return tree.contains(p) ? tree[p] : json();
}

int occurrences(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

bool alive(int pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d", pid);
    struct stat st;
    return pid > 0 && stat(path, &st) == 0;
}

// A parent folder with a long name, so that the listing of four clients
// under the board root runs far past 511 characters.
class LongParent {
public:
    LongParent()
    {
        const char *tmp = getenv("TMPDIR");
        std::string t = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/consoleKeeper-" +
                        std::string(180, 'L') + ".XXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr)
            path = buf.data();
    }
    ~LongParent()
    {
        if (!path.empty())
            rmdir(path.c_str());
    }
    std::string path;
};

} // namespace

TEST(ConsoleKeeperOnBoard, PublishesVersionsThenKeepsFourClientsRunning)
{
    LongParent parent;
    ASSERT_FALSE(parent.path.empty());
    sim::Board b(parent.path);
    b.useInThisProcess();
    ASSERT_GT(4 * (b.root().size() + 41), 900u) << "the listing should outgrow 511 characters";

    ASSERT_EQ(factory_write_data("AppImgVer", "V2.3.4"), 0);
    ASSERT_EQ(factory_write_data("BootVer", "B1.1"), 0);
    ASSERT_EQ(user_status_update("{\"device\":{\"deviceVersion\":{\"others\":{\"mcu1\":{\"version\":\"1.2.10\"},"
                                 "\"mcu2\":{\"version\":\"1.3.25\"},\"mcu3\":{\"version\":\"2.0.5\"},"
                                 "\"mcu4\":{\"version\":\"1.2.3.4\"}}}}}"),
              0);
    // Left true by an earlier run: written false when the clients are
    // killed at start.
    ASSERT_EQ(user_status_update("{\"system\":{\"slaveMcu\":{\"module4\":{\"isReady\":true}}}}"), 0);

    // A console client left over from before: the start-up kill ends it.
    sim::Process stale = b.start(b.path("/mnt/mtd/bin/telnet_client"), {"168.95.0.11", "01"}, "stale-01");
    ASSERT_TRUE(sim::waitFor([&] { return clientStarts(b).size() == 1; }, 5000));

    StoreWrites writes(b.path("/tmp/platform"));
    ASSERT_TRUE(writes.ok());
    sim::Process keeper = b.start("consoleKeeper", {}, "consoleKeeper");
    auto out = [&] { return sim::readFile(keeper.stdoutPath); };

    // Start-up: versions, the kill, 1 s, four starts in module order.
    ASSERT_TRUE(sim::waitFor([&] { return clientStarts(b).size() == 5; }, 30000)) << out();
    EXPECT_EQ(b.wait(stale, 2000), 128 + SIGKILL) << "the stale client is killed with signal 9";
    std::vector<Start> starts = clientStarts(b);
    std::vector<double> kills = logTimes(b, "killall.log");
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_NE(sim::readFile(b.path("/sim/log/killall.log")).find("killall -9 telnet_client"), std::string::npos);
    // The clients run in the background and record their own starts, so
    // the order of the lines is not the order of the start commands.
    for (int m = 1; m <= 4; ++m) {
        std::string number = "0" + std::to_string(m);
        SCOPED_TRACE(number);
        const Start *s = nullptr;
        for (size_t i = 1; i < starts.size(); ++i)
            if (starts[i].number == number)
                s = &starts[i];
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(startsOf(starts, number), m == 1 ? 2 : 1);
        EXPECT_EQ(s->address, "168.95.0.1" + std::to_string(m));
        EXPECT_GE(s->time, kills[0] + 0.99) << "started after the kill and the 1 s wait";
        EXPECT_TRUE(alive(s->pid));
    }
    EXPECT_EQ(writes.count(), 14 + 4) << "two controller keys, twelve module keys, four readiness flags";
    EXPECT_NE(out().find("[initMasterProcess] [374] \r\n"), std::string::npos) << out();
    EXPECT_NE(out().find("[initProcess] [400] FW kvd1=1.0.00, kvd2=1.1.15, kvd3=2.0.05, kvd4=\n"), std::string::npos)
        << out();
    json tree = statusTree();
    EXPECT_EQ(tree["device"]["deviceVersion"]["appMain"], "V2.3.4");
    EXPECT_EQ(tree["device"]["deviceVersion"]["bootMain"], "B1.1");
    EXPECT_EQ(tree["device"]["deviceVersion"]["others"]["mcu2"]["version"], "1.1.15");
    EXPECT_EQ(tree["device"]["deviceVersion"]["others"]["mcu4"]["cpuID"], "1830");
    for (int m = 1; m <= 4; ++m)
        EXPECT_EQ(readyFlag(m), false) << "written false as the clients are killed: module " << m;

    // Cycle 1, 10 s after the starts: the four modules become ready.
    ASSERT_TRUE(sim::waitFor([&] { return logTimes(b, "ps.log").size() == 1; }, 13000)) << out();
    EXPECT_GE(logTimes(b, "ps.log")[0], kills[0] + 11 - 0.01) << "the kill, 1 s, the starts, 10 s";
    ASSERT_TRUE(sim::waitFor([&] { return readyFlag(4) == true; }, 3000));
    sim::sleepMs(300);
    EXPECT_EQ(readyFlag(1), true);
    EXPECT_EQ(readyFlag(2), true);
    EXPECT_EQ(readyFlag(3), true);
    EXPECT_EQ(writes.count(), 18 + 4);

    // Client 3 dies; client 2 is replaced by one started by hand with the
    // same arguments.
    ASSERT_TRUE(sim::signalBoardProcess(lastPidOf(starts, "03"), SIGKILL, b.root()));
    ASSERT_TRUE(sim::signalBoardProcess(lastPidOf(starts, "02"), SIGKILL, b.root()));
    sim::Process byHand = b.start(b.path("/mnt/mtd/bin/telnet_client"), {"168.95.0.12", "02"}, "hand-02");
    ASSERT_TRUE(sim::waitFor([&] { return startsOf(clientStarts(b), "02") == 2; }, 3000));

    // Cycle 2: module 3 reported, its flag false, started again; the others
    // (module 2 through the hand-started client) cause no write.
    ASSERT_TRUE(sim::waitFor([&] { return startsOf(clientStarts(b), "03") == 2; }, 13000)) << out();
    sim::sleepMs(300);
    EXPECT_EQ(logTimes(b, "ps.log").size(), 2u);
    EXPECT_NE(out().find("telnet_client 03 fail\r\n"), std::string::npos) << out();
    EXPECT_EQ(out().find("telnet_client 02 fail"), std::string::npos) << out();
    EXPECT_EQ(readyFlag(3), false);
    EXPECT_EQ(writes.count(), 18 + 4 + 1);
    EXPECT_TRUE(alive(lastPidOf(clientStarts(b), "03")));

    // Cycle 3: the restarted client is found, its flag goes back to true.
    ASSERT_TRUE(sim::waitFor([&] { return readyFlag(3) == true; }, 13000)) << out();
    sim::sleepMs(300);
    EXPECT_EQ(writes.count(), 18 + 4 + 1 + 1);
    EXPECT_EQ(logTimes(b, "ps.log").size(), 3u);
    starts = clientStarts(b);
    EXPECT_EQ(startsOf(starts, "01"), 2) << "the stale one and consoleKeeper's";
    EXPECT_EQ(startsOf(starts, "02"), 2) << "consoleKeeper's and the one by hand";
    EXPECT_EQ(startsOf(starts, "03"), 2);
    EXPECT_EQ(startsOf(starts, "04"), 1);
    const std::string failure = "telnet_client 03 fail\r\n";
    EXPECT_EQ(out().find("fail", out().find(failure) + failure.size()), std::string::npos)
        << "one failure line in all: " << out();
    b.stop(byHand, SIGKILL);
}

// A "ps" that fails, that lists no process, or whose listing shows bare
// program names (no paths, no arguments: consoleKeeper's own command line is
// not in it) gives a cycle without a listing: "Failed to run command", and
// nothing is judged, written or started (the clients started at start-up
// keep running, alone). A working "ps" afterwards judges again.
TEST(ConsoleKeeperOnBoard, AListingThatFailsOrCannotShowCommandLinesJudgesNothing)
{
    sim::Board b;
    b.useInThisProcess();
    const std::string workingPs = sim::readFile(b.path("/sim/bin/ps"));
    ASSERT_FALSE(workingPs.empty());
    const std::string recordCall =
        "#!/bin/sh\nmkdir -p \"$BOX_ROOT/sim/log\"\necho \"$(date +%s.%N) ps $*\" >> \"$BOX_ROOT/sim/log/ps.log\"\n";
    auto usePs = [&](const std::string &script) {
        ASSERT_TRUE(sim::writeFile(b.path("/sim/bin/ps"), script, 0755));
    };
    // A procps-style listing of the board's processes: names cut to the
    // program's, the clients' arguments not shown.
    const std::string procpsPs = recordCall + "echo '    PID TTY          TIME CMD'\n"
                                              "echo \"  $PPID ?        00:00:00 consoleKeeper\"\n"
                                              "for n in 1 2 3 4; do echo \"  42$n ?        00:00:00 telnet_client\"; done\n";
    usePs(recordCall + "exit 1\n"); // cycle 1: fails, prints nothing

    ASSERT_EQ(board_make_dirs("/tmp/platform"), 0);
    StoreWrites writes(b.path("/tmp/platform"));
    ASSERT_TRUE(writes.ok());
    sim::Process keeper = b.start("consoleKeeper", {}, "consoleKeeper");
    auto out = [&] { return sim::readFile(keeper.stdoutPath); };
    auto failedLines = [&] { return occurrences(out(), "Failed to run command\n"); };
    ASSERT_TRUE(sim::waitFor([&] { return clientStarts(b).size() == 4; }, 30000)) << out();
    // No factory records: the module keys only; then the four readiness
    // flags written false at the kill.
    const int startWrites = 12 + 4;
    ASSERT_TRUE(sim::waitFor([&] { return writes.count() == startWrites; }, 5000));

    // Cycle 1: ps fails.
    ASSERT_TRUE(sim::waitFor([&] { return logTimes(b, "ps.log").size() == 1; }, 14000)) << out();
    usePs(recordCall + "echo 'PID   USER     TIME  COMMAND'\nexit 0\n"); // cycle 2: no process
    sim::sleepMs(500);
    EXPECT_EQ(failedLines(), 1) << out();
    EXPECT_EQ(clientStarts(b).size(), 4u) << "no client started on top of the running ones";
    EXPECT_EQ(writes.count(), startWrites) << "no readiness written";

    // Cycle 2: ps lists no process.
    ASSERT_TRUE(sim::waitFor([&] { return logTimes(b, "ps.log").size() == 2; }, 13000)) << out();
    usePs(procpsPs); // cycle 3: bare names
    sim::sleepMs(500);
    EXPECT_EQ(failedLines(), 2) << out();
    EXPECT_EQ(clientStarts(b).size(), 4u);
    EXPECT_EQ(writes.count(), startWrites);

    // Cycle 3: the listing cannot show the clients' arguments.
    ASSERT_TRUE(sim::waitFor([&] { return logTimes(b, "ps.log").size() == 3; }, 13000)) << out();
    usePs(workingPs); // cycle 4: the board's real listing
    sim::sleepMs(500);
    EXPECT_EQ(failedLines(), 3) << out();
    EXPECT_EQ(clientStarts(b).size(), 4u) << "no client started on top of the running ones";
    EXPECT_EQ(writes.count(), startWrites);
    EXPECT_EQ(out().find("fail\r"), std::string::npos) << out();
    EXPECT_EQ(readyFlag(1), false);

    // Cycle 4: judged again; the four clients are found and become ready.
    ASSERT_TRUE(sim::waitFor([&] { return readyFlag(4) == true; }, 13000)) << out();
    sim::sleepMs(300);
    for (int m = 1; m <= 4; ++m)
        EXPECT_EQ(readyFlag(m), true) << m;
    EXPECT_EQ(writes.count(), startWrites + 4);
    EXPECT_EQ(clientStarts(b).size(), 4u);
    EXPECT_EQ(out().find("fail\r"), std::string::npos) << out();
    EXPECT_EQ(failedLines(), 3) << out();
}

// Processes of this board still running the ps stub (its shell, with the
// stub's path as its first argument).
static int psStubsRunning(const sim::Board &b)
{
    const std::string stub = b.path("/sim/bin/ps");
    int n = 0;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return -1;
    while (struct dirent *e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::string cmdline = sim::readFile(std::string("/proc/") + e->d_name + "/cmdline");
        size_t first = cmdline.find('\0');
        if (first != std::string::npos && cmdline.compare(first + 1, stub.size() + 1, stub + '\0') == 0)
            ++n;
    }
    closedir(proc);
    return n;
}

// A "ps" that prints its listing and then hangs (the board's ps-hangs
// option): the listing is ended after its 5 s limit, with everything it
// started; that cycle counts as one without a listing ("Failed to run
// command", nothing judged, written or started), and the next cycle, with a
// working ps, restarts the client that died meanwhile.
TEST(ConsoleKeeperOnBoard, AListingThatHangsIsEndedAtItsLimit)
{
    sim::Board b;
    b.useInThisProcess();
    sim::Process keeper = b.start("consoleKeeper", {}, "consoleKeeper");
    auto out = [&] { return sim::readFile(keeper.stdoutPath); };
    ASSERT_TRUE(sim::waitFor([&] { return clientStarts(b).size() == 4; }, 30000)) << out();
    ASSERT_TRUE(sim::writeFile(b.path("/sim/ps-hangs"), ""));
    ASSERT_TRUE(sim::signalBoardProcess(lastPidOf(clientStarts(b), "03"), SIGKILL, b.root()));

    // Cycle 1: the listing shows the clients but never ends.
    ASSERT_TRUE(sim::waitFor([&] { return logTimes(b, "ps.log").size() == 1; }, 14000)) << out();
    double listed = sim::monotonicSeconds();
    ASSERT_TRUE(sim::waitFor([&] { return out().find("Failed to run command\n") != std::string::npos; }, 15000))
        << "consoleKeeper is still waiting for the listing: " << out();
    double waited = sim::monotonicSeconds() - listed;
    EXPECT_GE(waited, 4.9) << "the listing was ended before its limit";
    EXPECT_TRUE(sim::waitFor([&] { return psStubsRunning(b) == 0; }, 2000)) << "the hanging ps was left running";
    EXPECT_NE(sim::readFile(keeper.stderrPath).find("\"ps\" did not end within 5000 ms"), std::string::npos)
        << sim::readFile(keeper.stderrPath);
    EXPECT_EQ(out().find("fail\r"), std::string::npos) << "judged from a listing that never ended: " << out();
    EXPECT_EQ(clientStarts(b).size(), 4u);

    // Cycle 2, 10 s later, with a working ps: client 3 is started again.
    ASSERT_EQ(unlink(b.path("/sim/ps-hangs").c_str()), 0);
    ASSERT_TRUE(sim::waitFor([&] { return startsOf(clientStarts(b), "03") == 2; }, 14000)) << out();
    EXPECT_NE(out().find("telnet_client 03 fail\r\n"), std::string::npos) << out();
    EXPECT_EQ(logTimes(b, "ps.log").size(), 2u);
}

// Module 2's console refuses (the board's console-02-refuses option): its
// client exits at once, so every cycle reports it, writes its flag false and
// starts it again, with no limit; once the console accepts, the client
// started by the next cycle stays up and the cycle after finds it.
TEST(ConsoleKeeperOnBoard, AConsoleThatRefusesIsStartedAgainEveryCycle)
{
    sim::Board b;
    b.useInThisProcess();
    const std::string refuses = b.path("/sim/console-02-refuses");
    ASSERT_TRUE(sim::writeFile(refuses, ""));
    sim::Process keeper = b.start("consoleKeeper", {}, "consoleKeeper");
    auto out = [&] { return sim::readFile(keeper.stdoutPath); };
    auto failures = [&] { return occurrences(out(), "telnet_client 02 fail\r\n"); };
    ASSERT_TRUE(sim::waitFor([&] { return clientStarts(b).size() == 4; }, 30000)) << out();
    int first = lastPidOf(clientStarts(b), "02");
    EXPECT_TRUE(sim::waitFor([&] { return !alive(first); }, 2000)) << "the refused client did not exit";

    // Cycle 1: reported and started again; the new client exits too.
    ASSERT_TRUE(sim::waitFor([&] { return startsOf(clientStarts(b), "02") == 2; }, 14000)) << out();
    EXPECT_EQ(failures(), 1) << out();
    ASSERT_TRUE(sim::waitFor([&] { return readyFlag(4) == true; }, 3000));
    EXPECT_EQ(readyFlag(2), false);
    EXPECT_TRUE(sim::waitFor([&] { return !alive(lastPidOf(clientStarts(b), "02")); }, 2000));

    // Cycle 2: the same again, now against a console that accepts.
    ASSERT_EQ(unlink(refuses.c_str()), 0);
    ASSERT_TRUE(sim::waitFor([&] { return startsOf(clientStarts(b), "02") == 3; }, 14000)) << out();
    EXPECT_EQ(failures(), 2) << out();
    EXPECT_EQ(readyFlag(2), false);

    // Cycle 3: the client is found, its flag goes true; no more starts.
    ASSERT_TRUE(sim::waitFor([&] { return readyFlag(2) == true; }, 14000)) << out();
    EXPECT_TRUE(alive(lastPidOf(clientStarts(b), "02")));
    EXPECT_EQ(failures(), 2) << out();
    int starts = 0;
    for (int m = 1; m <= 4; ++m)
        starts += startsOf(clientStarts(b), "0" + std::to_string(m));
    EXPECT_EQ(starts, 4 + 2);
}

// The status store cannot be written (its lock file cannot be opened): the
// supervision goes on all the same. Each readiness write fails and is
// tried again the next cycle; a client that died is still reported and
// started again.
TEST(ConsoleKeeperOnBoard, AStoreThatCannotBeWrittenLeavesTheSupervisionGoing)
{
    sim::Board b;
    b.useInThisProcess();
    sim::Process keeper = b.start("consoleKeeper", {}, "consoleKeeper",
                                  sim::withFaults({{"SIM_FAIL_OPEN_SUFFIX", "/status.lock"}}));
    auto out = [&] { return sim::readFile(keeper.stdoutPath); };
    auto err = [&] { return sim::readFile(keeper.stderrPath); };
    ASSERT_TRUE(sim::waitFor([&] { return clientStarts(b).size() == 4; }, 30000)) << out();
    ASSERT_TRUE(sim::signalBoardProcess(lastPidOf(clientStarts(b), "02"), SIGKILL, b.root()));
    const std::string refused = "status store: cannot lock ";
    int before = occurrences(err(), refused);

    // Cycle 1: module 2 reported and started again; its flag write fails,
    // and so do the other three's (their flags read false).
    ASSERT_TRUE(sim::waitFor([&] { return startsOf(clientStarts(b), "02") == 2; }, 14000)) << out();
    EXPECT_NE(out().find("telnet_client 02 fail\r\n"), std::string::npos) << out();
    EXPECT_TRUE(sim::waitFor([&] { return occurrences(err(), refused) >= before + 4; }, 3000)) << err();
    // Cycle 2: the writes are tried again; the restarted client is found.
    ASSERT_TRUE(sim::waitFor([&] { return occurrences(err(), refused) >= before + 8; }, 14000)) << err();
    EXPECT_EQ(occurrences(out(), "fail\r"), 1) << out();
    EXPECT_EQ(clientStarts(b).size(), 5u);
    EXPECT_EQ(readyFlag(2), json()) << "nothing was written";
    EXPECT_TRUE(b.finished(keeper) == false);
}
