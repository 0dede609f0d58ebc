// The fault campaign's pure parts: the generator (the same script for the
// same seed and cycle, every line a command of the engineer's box, every
// fault row and step drawn over a run of cycles, the classes of holds kept
// clear of the listener's uncertain edges), the invariants fed the records
// of a box that breaks them, and the resource slopes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

#include "board.h"
#include "campaign_generator.h"
#include "campaign_invariants.h"
#include "campaign_resources.h"
#include "hostprocesses.h"
#include "script.h"

namespace {

using campaign::BoxProcess;
using campaign::Hold;

TEST(CampaignGenerator, SameSeedAndCycleSameScript)
{
    for (unsigned seed : {0u, 7u, 2027u})
        for (int cycle : {1, 2, 50}) {
            std::string a = campaign::cycleScript(seed, cycle).text;
            EXPECT_EQ(a, campaign::cycleScript(seed, cycle).text) << seed << "/" << cycle;
            EXPECT_NE(a, campaign::cycleScript(seed + 1, cycle).text) << seed << "/" << cycle;
            EXPECT_NE(a, campaign::cycleScript(seed, cycle + 1).text) << seed << "/" << cycle;
        }
    // The text itself is fixed by the seed on every machine (no library
    // distribution in between): the first command of seed 7, cycle 1.
    EXPECT_NE(campaign::cycleScript(7, 1).text.find("\nmodule 1 chattering 150\nmodule 3 garbled\nstart\n"),
              std::string::npos)
        << campaign::cycleScript(7, 1).text;
}

TEST(CampaignGenerator, EveryLineIsACommandAndEveryCycleEndsWithTheInvariants)
{
    for (int cycle = 1; cycle <= 200; ++cycle) {
        std::string text = campaign::cycleScript(11, cycle).text;
        std::vector<std::string> errors;
        std::vector<sim::ScriptLine> lines = sim::parseScript(text, "cycle", &errors);
        ASSERT_TRUE(errors.empty()) << errors[0] << "\n" << text;
        std::vector<std::string> tail;
        for (const sim::ScriptLine &l : lines)
            if (l.command.verb == "check")
                tail.push_back(l.command.args[0]);
        EXPECT_EQ(tail, campaign::cycleInvariants()) << text;
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().command.verb, "check");
    }
}

// The virtual box's scripts: commands of the engineer's box ending with the
// invariants, drawing every row it plays and no other (its module bank takes
// serial settings only before the start and is not started again), and the
// simulated board's scripts unchanged by the rows it leaves out.
TEST(CampaignGenerator, VirtualBoxScriptsDrawOnlyTheRowsItPlays)
{
    std::set<std::string> drawn;
    for (int cycle = 1; cycle <= 300; ++cycle) {
        campaign::CycleScript cs = campaign::cycleScript(5, cycle, true);
        drawn.insert(cs.faults.begin(), cs.faults.end());
        std::vector<std::string> errors;
        std::vector<sim::ScriptLine> lines = sim::parseScript(cs.text, "cycle", &errors);
        ASSERT_TRUE(errors.empty()) << errors[0] << "\n" << cs.text;
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().command.verb, "check");
        EXPECT_EQ(cs.text.find("\nbank "), std::string::npos) << cs.text;
        EXPECT_EQ(cs.text, campaign::cycleScript(5, cycle, true).text);
        if (cycle <= 20) {
            EXPECT_EQ(campaign::cycleScript(5, cycle).text, campaign::cycleScript(5, cycle, false).text);
        }
    }
    for (const campaign::FaultRow &r : campaign::faultTable())
        EXPECT_EQ(drawn.count(r.name) > 0, r.onVirtualBox) << r.name;
    EXPECT_TRUE(drawn.count("web-down")) << "a module down is played on the virtual box too";
}

TEST(CampaignGenerator, CoversEveryFaultRowAndStepAndKeepsHoldsClearOfTheEdges)
{
    std::set<std::string> faults;
    std::set<int> steps;
    for (int cycle = 1; cycle <= 300; ++cycle) {
        campaign::CycleScript cs = campaign::cycleScript(3, cycle);
        faults.insert(cs.faults.begin(), cs.faults.end());
        for (campaign::StepKind k : cs.steps)
            steps.insert((int)k);
        std::istringstream in(cs.text);
        std::string line;
        bool started = false, updating = false;
        double middle = 0; // seconds of waits and holds since the update
        std::map<std::string, const campaign::FaultRow *> putOn; // "module N" -> its fault, in an update
        while (std::getline(in, line)) {
            // While an update runs, its reboot may come at any time: a fault
            // that starts the module bank again (refused during a start-up)
            // does not end before the reboot is waited for.
            if (line == "update") // a good package (a rejected one reboots nothing)
                updating = true, putOn.clear(), middle = 0;
            // What the script does in the update's middle is over within its
            // fixed waits (9 s): a fault put in there lands in the middle.
            double s;
            if (updating && sscanf(line.c_str(), "wait %lf", &s) == 1)
                middle += s;
            if (updating && sscanf(line.c_str(), "button hold %lf", &s) == 1)
                middle += s;
            if (line.compare(0, 11, "wait reboot") == 0) {
                if (updating) {
                    EXPECT_LT(middle, 9) << cs.text;
                }
                updating = false;
            }
            for (int n = 1; n <= 4 && updating; ++n) {
                std::string module = "module " + std::to_string(n);
                if (line == module + " up") {
                    EXPECT_TRUE(putOn.count(module) && !putOn[module]->restartsBank) << line << "\n" << cs.text;
                    continue;
                }
                for (const campaign::FaultRow &r : campaign::faultTable()) {
                    char on[64];
                    snprintf(on, sizeof(on), r.on, n);
                    if (line == on)
                        putOn[module] = &r;
                }
            }
            if (sscanf(line.c_str(), "button hold %lf", &s) == 1) {
                // Not where the listener's second boundaries decide.
                EXPECT_FALSE(s >= 7 && s < 9.5) << line;
                EXPECT_FALSE(s >= 17.5 && s < 19.5) << line;
            }
            // Faults taken only at the first start-up come before it.
            started = started || line == "start";
            if (started)
                for (const campaign::FaultRow &r : campaign::faultTable())
                    if (r.beforeStartOnly)
                        for (int n = 1; n <= 4; ++n) {
                            char on[64];
                            snprintf(on, sizeof(on), r.on, n);
                            EXPECT_NE(line, on) << cs.text;
                        }
        }
    }
    for (const campaign::FaultRow &r : campaign::faultTable())
        EXPECT_TRUE(faults.count(r.name)) << r.name << " never drawn";
    for (int k = 0; k < (int)campaign::StepKind::Count; ++k)
        EXPECT_TRUE(steps.count(k)) << campaign::stepName((campaign::StepKind)k) << " never drawn";
}

BoxProcess proc(const std::string &name, double startedAt = 100)
{
    BoxProcess p;
    p.pid = 1000 + (int)name.size();
    p.name = name;
    p.startedAt = startedAt;
    return p;
}

TEST(CampaignInvariants, DaemonsAndLeftovers)
{
    std::vector<BoxProcess> all = {proc("ledIndicator"), proc("resetButton"), proc("moduleFwUpdate"),
                                   proc("consoleKeeper")};
    EXPECT_TRUE(campaign::checkDaemonsRunning(all, campaign::boxDaemons()).ok);
    for (size_t i = 0; i < all.size(); ++i) {
        std::vector<BoxProcess> less = all;
        less.erase(less.begin() + (long)i);
        sim::Check c = campaign::checkDaemonsRunning(less, campaign::boxDaemons());
        EXPECT_FALSE(c.ok) << all[i].name;
        EXPECT_NE(c.seen.find(all[i].name), std::string::npos) << c.seen;
    }
    // A process from before the start-up at 100 (the clock tick aside).
    EXPECT_TRUE(campaign::checkNoLeftovers({proc("consoleKeeper", 100.0), proc("telnet_client", 99.98)}, 100, 2).ok);
    sim::Check left = campaign::checkNoLeftovers({proc("consoleKeeper", 101), proc("telnet_client", 60)}, 100, 2);
    EXPECT_FALSE(left.ok);
    EXPECT_NE(left.seen.find("telnet_client"), std::string::npos) << left.seen;
}

TEST(CampaignInvariants, TmpFlashAndUpdates)
{
    const struct {
        const char *what;
        std::vector<std::vector<std::string>> listings;
        int passes;
        bool ok;
    } tmp[] = {
        {"empty at both start-ups", {{}, {"."}}, 2, true},
        {"the second start-up found a package", {{}, {"./fw1830.bin"}}, 2, false},
        {"the second start-up not listed", {{}}, 2, false},
    };
    for (const auto &c : tmp)
        EXPECT_EQ(campaign::checkTmpEachStartUp(c.listings, c.passes).ok, c.ok) << c.what;

    std::vector<std::string> own = {"./bin", "./bin/consoleKeeper", "./etc", "./etc/init.d", "./etc/init.d/network.sh", "./etc/moduleWebPassword",
                                    "./platform", "./platform/config.json", "./platform/config.lock",
                                    "./platform/factory", "./platform/factory/ProductID", "./var",
                                    "./var/moduleFwUpdate.journal"};
    EXPECT_TRUE(campaign::checkFlashOwn(own).ok);
    for (const char *foreign : {"./fw1830.bin", "./platform/config.json.tmp", "./platform/factory/x/y", "./bin/a/b", "./etc/ppp/x",
                                "./var/moduleFwUpdate.journal.new", "./var/x"}) {
        std::vector<std::string> l = own;
        l.push_back(foreign);
        sim::Check c = campaign::checkFlashOwn(l);
        EXPECT_FALSE(c.ok) << foreign;
        EXPECT_NE(c.seen.find(foreign), std::string::npos) << c.seen;
    }
    EXPECT_FALSE(campaign::checkFlashOwn({}).ok);

    const std::string accepted = "[firmwareUpdateChanged] get correct file.\n";
    EXPECT_TRUE(campaign::checkUpdatesRebooted({accepted, "get wrong file.\n", ""}).ok);
    EXPECT_FALSE(campaign::checkUpdatesRebooted({"", accepted}).ok) << "the last start-up accepted one";
    EXPECT_FALSE(campaign::checkUpdatesRebooted({accepted + accepted, ""}).ok) << "two without a reboot";
}

TEST(CampaignInvariants, FactoryDefaultsAndModeSwitchesNeedTheirHolds)
{
    const std::string factory = "Now is Reset Default Mode.\nNUC977 & KVD Start To Reset Default.\nDone!!!\n";
    const std::string toStatic = "Now is IP Mode Change.\nNow DHCP->STATIC\nBlink 1 Time!!!\n";
    const std::string toDhcp = "Now is IP Mode Change.\nNow STATIC->DHCP\n";
    const std::string failedWrite = "user_config_update({\"eth0\":{}}) failed!\n";
    std::vector<Hold> none, shortHold = {{1, 3}}, switchHold = {{1, 12}}, factoryHold = {{1, 21}};
    const struct {
        const char *what;
        std::vector<Hold> holds;
        std::vector<std::string> outputs;
        int busRequests;
        bool ok;
    } defaults[] = {
        {"a 21 s hold, one default", factoryHold, {factory}, 1, true},
        {"no hold, nothing", none, {"", ""}, 0, true},
        {"a default after a 12 s hold", switchHold, {factory}, 1, false},
        {"a request on the bus after a short hold", shortHold, {""}, 1, false},
        {"two defaults after one long hold", factoryHold, {factory, factory}, 2, false},
    };
    for (const auto &c : defaults)
        EXPECT_EQ(campaign::checkFactoryDefaults(c.holds, c.outputs, c.busRequests).ok, c.ok) << c.what;

    const struct {
        const char *what;
        std::vector<Hold> holds;
        std::vector<std::string> outputs;
        const char *modeNow;
        bool ok;
    } switches[] = {
        {"a 12 s hold: to STATIC", switchHold, {toStatic}, "STATIC", true},
        {"two switches across a reboot", {{1, 12}, {50, 10}}, {toStatic, toDhcp}, "DHCP", true},
        {"the write failed: the mode stays", switchHold, {toStatic + failedWrite}, "DHCP", true},
        {"the write failed but the mode changed", switchHold, {toStatic + failedWrite}, "STATIC", false},
        {"a switch after a short hold", shortHold, {toStatic}, "STATIC", false},
        {"a switch after a factory hold", factoryHold, {toStatic}, "STATIC", false},
        {"the mode changed without a switch", none, {""}, "STATIC", false},
    };
    for (const auto &c : switches)
        EXPECT_EQ(campaign::checkModeSwitches(c.holds, c.outputs, "DHCP", c.modeNow).ok, c.ok) << c.what;
}

TEST(CampaignResources, SlopeAfterTheWarmUp)
{
    using campaign::grows;
    const struct {
        const char *what;
        std::vector<double> values;
        campaign::Resource r;
        bool grows;
    } cases[] = {
        {"flat after a warm-up that grew", {10, 40, 41, 41, 41, 41}, campaign::Fds, false},
        {"one descriptor per cycle", {10, 10, 11, 12, 13, 14}, campaign::Fds, true},
        {"memory noise of a few kB", {300, 310, 302, 306, 301, 305}, campaign::AnonKb, false},
        {"64 kB per cycle", {300, 300, 364, 428, 492, 556}, campaign::AnonKb, true},
        {"too few cycles after the warm-up", {1, 2, 3}, campaign::Threads, false},
        {"falling", {5, 5, 4, 3, 2, 1}, campaign::Children, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(grows(c.values, c.r, 2), c.grows) << c.what;
    EXPECT_DOUBLE_EQ(campaign::slopeAfterWarmUp({9, 9, 1, 2, 3, 4}, 2), 1.0);

    campaign::ResourceTable table;
    for (int c = 1; c <= 5; ++c) {
        campaign::Usage u;
        u.fds = 5 + (c > 2 ? c : 0);
        table.add(c, {{"consoleKeeper", u}});
    }
    std::vector<std::string> growing;
    std::string text = table.text(2, &growing);
    ASSERT_EQ(growing.size(), 1u) << text;
    EXPECT_EQ(growing[0], "consoleKeeper fds +1.00/cycle");
    EXPECT_NE(text.find("GROWS"), std::string::npos) << text;
}

TEST(CampaignResources, ReadsThisProcess)
{
    BoxProcess self;
    ASSERT_TRUE(sim::readProcess("self", &self));
    EXPECT_EQ(self.pid, getpid());
    EXPECT_GE(self.threads, 1);
    EXPECT_GE(self.fds, 3);
    EXPECT_GT(self.anonKb, 0);
    EXPECT_NEAR(self.startedAt, sim::timeOfDay(), 600);
}

} // namespace
