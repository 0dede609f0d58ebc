// The engineer's box's session against a board whose records the test
// writes itself, so that what happens within one turn of the world is
// decided here and not by the box's pace: the controller's reboot landing in
// the same turn as the line a wait is looking for.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>

#include "board.h"
#include "boxboard.h"
#include "campaign_checks.h"
#include "command.h"
#include "scenario.h"
#include "session.h"

namespace {

// A board that starts nothing: the module simulators are ready at once, the
// box is up as soon as it starts, and each start-up pass's program output
// is what the test put there.
class ScriptedBoard : public sim::BoxBoard {
public:
    explicit ScriptedBoard(const sim::Board &root) : root_(root.root()) {}

    std::map<int, std::map<std::string, std::string>> output; // pass -> program -> text
    int restarts = 0;
    std::string ended; // what endedSimulator() says, once
    std::vector<sim::BoxProcess> procs; // what processes() shows
    bool procsReadable = true;

    const std::string &root() const override { return root_; }
    std::string describe() const override { return "scripted board"; }
    bool installFlash() override { return true; }
    bool startBoardLines() override { return true; }
    bool startDaemons(int) override { return true; }
    bool startModuleLink(int) override { return true; }
    bool moduleLinkEnded() override { return true; }
    bool restartController() override
    {
        ++restarts;
        return true;
    }
    void stopBox() override {}
    void poll() override {}
    nlohmann::json statusTree() override { return {{"system", {{"slaveMcu", {{"isReady", true}}}}}}; }
    nlohmann::json configTree() override { return nlohmann::json::object(); }
    int progressFlag() override { return 0; }
    bool subscribe(const std::vector<std::string> &) override { return true; }
    bool publish(const std::string &, const std::string &) override { return true; }
    std::vector<sim::BoardEvent> events; // what the next takeEvents() hands over
    std::vector<sim::BoardEvent> takeEvents() override
    {
        std::vector<sim::BoardEvent> e;
        e.swap(events);
        return e;
    }
    bool storeFile(const std::string &, const std::string &) override { return false; }
    bool fileExists(const std::string &) override { return false; }
    std::string programOutput(const std::string &name, int pass) override { return output[pass][name]; }
    std::vector<std::string> consoleClients() override { return {}; }
    bool processes(std::vector<sim::BoxProcess> *out) override
    {
        *out = procs;
        return procsReadable;
    }
    bool startButton(double, double) override { return false; }
    bool buttonDone() override { return true; }
    bool startSimulator(const std::string &, const std::vector<std::string> &, const std::string &tag) override
    {
        // Ready as the real simulators say it: the bank's port, the web
        // servers' ports file.
        if (tag == "kvdbank")
            return sim::writeFile(path("/dev/ttyS10"), "");
        return sim::writeFile(path("/sim/webmodules/ports"), "1 1\n2 2\n3 3\n4 4\n");
    }
    int runTool(const std::string &, const std::vector<std::string> &, std::string *) override { return -1; }
    void stopSimulators() override {}
    std::string endedSimulator() override
    {
        std::string e = ended;
        ended.clear();
        return e;
    }
    void keepRoot() override {}

private:
    std::string root_;
};

sim::Outcome run(sim::Session &s, const std::string &line)
{
    sim::Command cmd;
    std::string error;
    EXPECT_EQ(sim::parseCommand(line, &cmd, &error), sim::ParseResult::Command) << line << ": " << error;
    return s.execute(cmd);
}

// A session started on the scripted board; what it says is kept in `said`.
class BoxSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.useInThisProcess();
        ASSERT_EQ(mkdir(root.path("/sim/webmodules").c_str(), 0755) == 0 || errno == EEXIST, true);
        ASSERT_EQ(run(session, "start"), sim::Outcome::Done) << said;
    }
    void TearDown() override { session.stop(); }

    sim::Board root;
    ScriptedBoard board{root};
    std::string said;
    sim::Session session{board, [this](const std::string &line) { said += line + "\n"; }};
};

TEST_F(BoxSession, AWaitForALineSeesItWhenTheRebootComesInTheSameTurn)
{
    ASSERT_EQ(session.passes(), 1);

    // Before the session's next turn: moduleFwUpdate said "now reboot" in
    // pass 1 and the controller already restarted (its reboot record).
    board.output[1]["moduleFwUpdate"] = "update successful.\nnow reboot\n";
    ASSERT_TRUE(sim::writeFile(root.path("/sim/log/reboot.log"), "1 reboot\n"));

    // The wait's first turn takes in the reboot and starts pass 2; the line
    // is in pass 1's output.
    EXPECT_EQ(run(session, "wait output moduleFwUpdate \"now reboot\" within 3"), sim::Outcome::Done) << said;
    EXPECT_EQ(session.passes(), 2) << said;
    EXPECT_EQ(board.restarts, 1);
    // Taken once: a second wait for it looks past it (pass 2 has not said it).
    EXPECT_EQ(run(session, "wait output moduleFwUpdate \"now reboot\" within 1"), sim::Outcome::Failed) << said;
}

// A simulator of the board that dies (the module bank, here) stops the
// box with a message naming it: a wait ends at once instead of running to
// its limit against a board that can no longer answer, and every command
// that needs the box is refused.
TEST_F(BoxSession, ASimulatorThatEndsStopsTheBoxWithItsName)
{
    EXPECT_FALSE(session.halted());

    board.ended = "kvdbank (signal 9)";
    double begin = sim::monotonicSeconds();
    EXPECT_EQ(run(session, "wait output moduleFwUpdate \"now reboot\" within 600"), sim::Outcome::Failed) << said;
    EXPECT_LT(sim::monotonicSeconds() - begin, 300.0); // ended by the death, not by its limit
    EXPECT_TRUE(session.halted());
    EXPECT_NE(said.find("the board's simulator kvdbank (signal 9) ended: the box cannot go on without it"),
              std::string::npos)
        << said;
    EXPECT_EQ(run(session, "status"), sim::Outcome::Error);
    EXPECT_NE(said.rfind("the board's simulator kvdbank (signal 9) ended: the box cannot go on"), std::string::npos);
}

// The campaign's process invariants judge the processes the board shows,
// whichever board it is (the virtual box's are the guest's, not this
// machine's): a daemon missing there, or one started before the last
// start-up, fails; a board that cannot show them fails the check.
TEST_F(BoxSession, TheProcessInvariantsReadTheBoardsProcesses)
{
    campaign::addCampaignChecks(session);
    auto proc = [](const char *name, int pid, double startedAt) {
        sim::BoxProcess p;
        p.name = name, p.pid = pid, p.ppid = 1, p.startedAt = startedAt, p.threads = 1;
        return p;
    };
    ASSERT_TRUE(sim::writeFile(root.path("/sim/log/reboot.log"), "1 reboot\n"));
    ASSERT_EQ(run(session, "wait reboot within 3"), sim::Outcome::Done) << said;
    ASSERT_EQ(session.passes(), 2);
    double startUp = session.passStarts().back();
    board.procs = {proc("ledIndicator", 40, startUp + 3), proc("resetButton", 41, startUp + 3),
                   proc("moduleFwUpdate", 42, startUp + 4), proc("consoleKeeper", 50, startUp + 9)};
    EXPECT_EQ(run(session, "check daemons"), sim::Outcome::Done) << said;
    EXPECT_EQ(run(session, "check no-leftovers"), sim::Outcome::Done) << said;

    board.procs[3].startedAt = startUp - 30; // kept from before the reboot
    EXPECT_EQ(run(session, "check no-leftovers"), sim::Outcome::Failed) << said;
    EXPECT_NE(said.find("left from before: consoleKeeper (50"), std::string::npos) << said;
    board.procs.pop_back();
    EXPECT_EQ(run(session, "check daemons"), sim::Outcome::Failed) << said;
    EXPECT_NE(said.find("ended: consoleKeeper"), std::string::npos) << said;

    board.procsReadable = false;
    said.clear();
    EXPECT_EQ(run(session, "check daemons"), sim::Outcome::Failed) << said;
    EXPECT_EQ(run(session, "check no-leftovers"), sim::Outcome::Failed) << said;
    EXPECT_NE(said.find("the box's processes cannot be read"), std::string::npos) << said;
}

// A stopped publisher let go completes its record: its event on the
// factory default's topic is the holder's, not a request of the box, and
// does not count against the holds; a request with no hold does.
TEST_F(BoxSession, TheHoldersOwnEventIsNoFactoryDefaultRequest)
{
    campaign::addCampaignChecks(session);
    board.events.push_back({"UpgradeSlaveVersionQuery", "stop-holder"});
    EXPECT_EQ(run(session, "wait 0.1"), sim::Outcome::Done) << said;
    EXPECT_EQ(run(session, "check factory-defaults"), sim::Outcome::Done) << said;
    board.events.push_back({"UpgradeSlaveVersionQuery", "Sys Default\r"});
    EXPECT_EQ(run(session, "wait 0.1"), sim::Outcome::Done) << said;
    EXPECT_EQ(run(session, "check factory-defaults"), sim::Outcome::Failed) << said;
    EXPECT_NE(said.find("1 requests on the bus, 0 holds"), std::string::npos) << said;
}

// `platform tmp full` fills the box's /tmp up to its size with one file and
// `platform tmp free` removes it; a /tmp that is a folder of this machine
// (no tmpfs of its own: the board runs without root) is refused, not
// filled, as that would fill this machine's disk.
TEST(BoxSessionTmp, FullFillsTheBoxsOwnTmpfsAndFreeEmptiesIt)
{
    const struct {
        const char *what;
        long long tmpBytes; // 0: no tmpfs of its own
    } boards[] = {{"a sized /tmp", 1 << 20}, {"a folder of this machine", 0}};
    for (const auto &b : boards) {
        sim::Board root("", true, b.tmpBytes);
        if (b.tmpBytes > 0 && !root.tmpIsSized()) {
            ADD_FAILURE() << "no tmpfs could be mounted: the test runs without root";
            continue;
        }
        root.useInThisProcess();
        ASSERT_EQ(mkdir(root.path("/sim/webmodules").c_str(), 0755), 0);
        ScriptedBoard board{root};
        std::string said;
        sim::Session session{board, [&](const std::string &line) { said += line + "\n"; }};
        ASSERT_EQ(run(session, "start"), sim::Outcome::Done) << said;
        struct stat st;
        if (b.tmpBytes == 0) {
            EXPECT_EQ(run(session, "platform tmp full"), sim::Outcome::Error) << b.what;
            EXPECT_NE(stat(root.path(sim::TMP_FILLER).c_str(), &st), 0) << b.what;
            session.stop();
            continue;
        }
        EXPECT_EQ(run(session, "platform tmp full"), sim::Outcome::Done) << said;
        ASSERT_EQ(stat(root.path(sim::TMP_FILLER).c_str(), &st), 0);
        EXPECT_GT(st.st_size, b.tmpBytes / 2);
        // Not a byte more fits.
        EXPECT_FALSE(sim::writeFile(root.path("/tmp/one-more"), "x")) << b.what;
        EXPECT_EQ(run(session, "platform tmp free"), sim::Outcome::Done) << said;
        EXPECT_NE(stat(root.path(sim::TMP_FILLER).c_str(), &st), 0);
        EXPECT_TRUE(sim::writeFile(root.path("/tmp/one-more"), "x")) << b.what;
        session.stop();
    }
}

} // namespace

namespace {

// `show output` reaches every start-up: the current one's last lines, one
// start-up's whole output, or all of them, each said with what it came
// after; the interrupted update's report is a notable line as it comes; a
// start-up not yet there is refused.
TEST_F(BoxSession, ShowOutputReachesEveryStartUp)
{
    board.output[1]["moduleFwUpdate"] = "[firmwareUpdateChanged] get correct file.\nnow reboot\n";
    ASSERT_TRUE(sim::writeFile(root.path("/sim/log/reboot.log"), "1 reboot\n"));
    ASSERT_EQ(run(session, "wait reboot within 3"), sim::Outcome::Done) << said;
    board.output[2]["moduleFwUpdate"] =
        "[reportLastUpdate] the last firmware update did not finish: module 1 interrupted during its upload\n";
    ASSERT_EQ(run(session, "wait 0.2"), sim::Outcome::Done) << said;
    EXPECT_NE(said.find("moduleFwUpdate| [reportLastUpdate] the last firmware update did not finish"),
              std::string::npos)
        << said;

    said.clear();
    ASSERT_EQ(run(session, "show output moduleFwUpdate"), sim::Outcome::Done);
    EXPECT_NE(said.find("moduleFwUpdate, start-up 2 (after the reboot), last lines:"), std::string::npos) << said;
    EXPECT_EQ(said.find("get correct file."), std::string::npos) << said;
    said.clear();
    ASSERT_EQ(run(session, "show output moduleFwUpdate 1"), sim::Outcome::Done);
    EXPECT_NE(said.find("moduleFwUpdate, start-up 1:\n  [firmwareUpdateChanged] get correct file.\n  now reboot\n"),
              std::string::npos)
        << said;
    said.clear();
    ASSERT_EQ(run(session, "show output moduleFwUpdate all"), sim::Outcome::Done);
    size_t first = said.find("start-up 1:"), second = said.find("start-up 2 (after the reboot):");
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_NE(second, std::string::npos) << said;
    EXPECT_LT(first, second) << said;
    EXPECT_EQ(run(session, "show output moduleFwUpdate 3"), sim::Outcome::Error);
    EXPECT_NE(said.find("no start-up 3 yet (start-ups so far: 2)"), std::string::npos) << said;
}

// A check over the answering modules names the module it leaves out and
// why.
TEST(BoxChecks, AChecksLeftOutModuleIsNamedWithItsReason)
{
    sim::Board root;
    root.useInThisProcess();
    ASSERT_EQ(mkdir(root.path("/sim/webmodules").c_str(), 0755) == 0 || errno == EEXIST, true);
    ScriptedBoard board{root};
    std::string said;
    sim::Session session{board, [&](const std::string &line) { said += line + "\n"; }};
    sim::addScenarioMachinery(session);
    // Set before the start, as a script does.
    ASSERT_EQ(run(session, "module 2 reboot silently"), sim::Outcome::Done) << said;
    ASSERT_EQ(run(session, "module 3 down"), sim::Outcome::Done) << said;
    ASSERT_EQ(run(session, "start"), sim::Outcome::Done) << said;
    said.clear();
    run(session, "check module-reboots");
    EXPECT_NE(said.find("module 2 left out: its web server reboots silently; module 3 left out: its web server is down"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("module 1 left out"), std::string::npos) << said;
    said.clear();
    run(session, "check answers");
    EXPECT_NE(said.find("module 3 left out: silent on the serial line"), std::string::npos) << said;
    EXPECT_EQ(said.find("module 2 left out"), std::string::npos) << said;
    session.stop();
}

// `show led` gives the recent timeline, `show led all` the whole run's.
TEST_F(BoxSession, ShowLedAllGivesTheWholeRun)
{
    // 60 slow changes (2 s apart: each its own line), from the session's start.
    std::string log;
    double t0 = sim::timeOfDay() - 130;
    for (int i = 0; i < 60; ++i)
        log += std::to_string(t0 + 2.0 * i) + (i % 2 == 0 ? " lit\n" : " dark\n");
    ASSERT_TRUE(sim::writeFile(root.path("/sim/log/led.log"), log));
    said.clear();
    ASSERT_EQ(run(session, "show led"), sim::Outcome::Done);
    std::string recent = said;
    said.clear();
    ASSERT_EQ(run(session, "show led all"), sim::Outcome::Done);
    EXPECT_NE(recent.find("; recent timeline"), std::string::npos) << recent;
    EXPECT_NE(said.find("; the whole run's timeline"), std::string::npos) << said;
    auto lines = [](const std::string &t) { return std::count(t.begin(), t.end(), '\n'); };
    EXPECT_EQ(lines(recent), 41) << recent;
    EXPECT_EQ(lines(said), 61) << said;
}

// A script's "\r" is the carriage return the factory default's event ends
// in.
TEST_F(BoxSession, AWaitMatchesAPayloadEndingInACarriageReturn)
{
    board.events.push_back({"UpgradeSlaveVersionQuery", "Sys Default\r"});
    EXPECT_EQ(run(session, "wait event UpgradeSlaveVersionQuery \"Sys Default\" within 1"), sim::Outcome::Failed)
        << said;
    EXPECT_EQ(run(session, "wait event UpgradeSlaveVersionQuery \"Sys Default\\r\" within 3"), sim::Outcome::Done)
        << said;
}

} // namespace
