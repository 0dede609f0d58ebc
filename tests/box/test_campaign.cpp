// The fault campaign's pure parts: the generator (the same script for the
// same seed and cycle, every line a command of the engineer's box, every
// fault row and step drawn over a run of cycles, the classes of holds kept
// clear of the listener's uncertain edges), the invariants fed the records
// of a box that breaks them, and the resource slopes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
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

// The rejected packages take their turns: another product, a product named
// by the box's first letters, an encrypted module image; the second cycle
// of each six (its forced rejected package) among them.
TEST(CampaignGenerator, RejectedPackagesTakeTheirTurns)
{
    // The set holds each kind once, so a size of 3 means all three texts turned up somewhere in
    // cycles 2, 8 and 14. Those cycles are six apart, the second of the runs 1 to 6, 7 to 12 and
    // 13 to 18.
    std::set<std::string> kinds;
    for (int cycle : {2, 8, 14}) {
        std::string text = campaign::cycleScript(2027, cycle).text;
        // The newline after KVD-4 closes the match, so a longer product name that merely begins
        // with these letters is not counted as this kind.
        for (const char *line : {"update build product=OTHER-BOX", "update build product=KVD-4\n", "update build encrypt=1"})
            if (text.find(line) != std::string::npos)
                kinds.insert(line);
    }
    EXPECT_EQ(kinds.size(), 3u);
}

TEST(CampaignGenerator, SameSeedAndCycleSameScript)
{
    // Seed 0 is among them so that a zero seed is held to the same rule as the others. Each script
    // is compared with a second call for the same pair and with its neighbours, one seed up and
    // one cycle up.
    for (unsigned seed : {0u, 7u, 2027u})
        for (int cycle : {1, 2, 50}) {
            std::string a = campaign::cycleScript(seed, cycle).text;
            EXPECT_EQ(a, campaign::cycleScript(seed, cycle).text) << seed << "/" << cycle;
            EXPECT_NE(a, campaign::cycleScript(seed + 1, cycle).text) << seed << "/" << cycle;
            EXPECT_NE(a, campaign::cycleScript(seed, cycle + 1).text) << seed << "/" << cycle;
        }
    // The text itself is fixed by the seed on every machine (no library
    // distribution in between): the first command of seed 7, cycle 1.
    EXPECT_NE(campaign::cycleScript(7, 1).text.find("\nmodule 1 flooding 20\nmodule 3 chattering 150\nmodule 2 mac 02-4e-7a-00-00-99\nmodule 4 mac "
                                                    "02-4e-7a-00-00-99\nstart\n"),
              std::string::npos)
        << campaign::cycleScript(7, 1).text;
}

TEST(CampaignGenerator, EveryLineIsACommandAndEveryCycleEndsWithTheInvariants)
{
    for (int cycle = 1; cycle <= 200; ++cycle) {
        std::string text = campaign::cycleScript(11, cycle).text;
        std::vector<std::string> errors;
        std::vector<sim::ScriptLine> lines = sim::parseScript(text, "cycle", &errors);
        // The assertion has to come before any use of the parsed lines. Its message reads
        // errors[0], which is safe to evaluate because the message is built on failure, when the
        // list has an entry.
        ASSERT_TRUE(errors.empty()) << errors[0] << "\n" << text;
        // Collects the name of every check in script order, those on the way included. What
        // matters below is how this list ends, not how long it is.
        std::vector<std::string> tail;
        for (const sim::ScriptLine &l : lines)
            if (l.command.verb == "check")
                tail.push_back(l.command.args[0]);
        // The steps may check on their way (a power cut's report, with wait
        // check).
        size_t n = campaign::cycleInvariants().size();
        // This must stop the test: with fewer than n checks, tail.end() - n in the next line would
        // point before the start of the vector.
        ASSERT_GE(tail.size(), n) << text;
        // Order counts as well as content. The last n checks have to be the invariants in the
        // order cycleInvariants() lists them.
        EXPECT_EQ(std::vector<std::string>(tail.end() - (long)n, tail.end()), campaign::cycleInvariants()) << text;
        ASSERT_FALSE(lines.empty());
        // The comparison above sees nothing but checks, so a command placed after the last of them
        // would escape it. This line catches that.
        EXPECT_EQ(lines.back().command.verb, "check");
    }
}

// A wait for the console clients asks for those whose console accepts at
// that point of the script (a refusing console has no client to wait for).
TEST(CampaignGenerator, WaitsForTheClientsOfTheConsolesThatAccept)
{
    // Both counters guard the test against passing on nothing: waits counts the client waits met,
    // short_ those met while at least one console refused.
    int waits = 0, short_ = 0;
    for (bool vbox : {false, true})
        for (int cycle = 1; cycle <= 300; ++cycle) {
            // The last two arguments are opposites here: (true, false) asks for the simulated
            // board's script with the /tmp filler, (false, true) for the virtual box's without it.
            std::string text = campaign::cycleScript(3434, cycle, !vbox, vbox).text;
            std::vector<std::string> errors;
            // Follows the state of the consoles down the script, by module number. A second refuse
            // for the same module changes nothing, and any other console setting takes the module
            // out again, so the size is the number refusing at the current line.
            std::set<std::string> refusing;
            for (const sim::ScriptLine &l : sim::parseScript(text, "cycle", &errors)) {
                const sim::Command &c = l.command;
                if (c.verb == "module" && c.args.size() == 3 && c.args[1] == "console") {
                    if (c.args[2] == "refuse")
                        refusing.insert(c.args[0]);
                    else
                        refusing.erase(c.args[0]);
                }
                if (c.verb == "wait" && c.args[0] == "clients") {
                    ++waits;
                    short_ += !refusing.empty();
                    // With module 2 refusing, the set has one entry and the wait must ask for 4 -
                    // 1 = 3 clients. With none refusing it must ask for 4. Asking for too many
                    // would wait for a client that cannot connect.
                    EXPECT_EQ(c.args[1], std::to_string(4 - refusing.size())) << "cycle " << cycle << "\n" << text;
                }
            }
        }
    EXPECT_GT(short_, 0) << "a consoleKeeper killed while a console refuses";
    // Strictly more waits than short ones means that the ordinary case, all four consoles
    // accepting, was met too.
    EXPECT_GT(waits, short_);
}

// The virtual box's scripts: commands of the engineer's box ending with the
// invariants, drawing every row it plays and no other (its module bank takes
// serial settings only before the start and is not started again), no
// filler of /tmp, and the simulated board's scripts unchanged by what it
// leaves out.
TEST(CampaignGenerator, EverySixCyclesPlayEveryStepAndFaultFamily)
{
    // The promise is tested for runs that start at cycles 1, 7 and 13, not for six cycles from an
    // arbitrary start. A change to how the generator deals out its forced steps has to keep that
    // alignment.
    for (unsigned seed : {1u, 77u, 2027u, 4242u})
        for (int first : {1, 7, 13}) {
            std::set<int> kinds;
            std::set<campaign::FaultSide> sides;
            bool cutInUpload = false, wrongMac = false, httpError = false, refusing = false;
            for (int cycle = first; cycle < first + 6; ++cycle) {
                campaign::CycleScript cs = campaign::cycleScript(seed, cycle);
                // A flag once set stays set for the rest of the run, so one cycle of the six is
                // enough for each of these faults.
                wrongMac |= std::find(cs.faults.begin(), cs.faults.end(), "serial-mac") != cs.faults.end();
                httpError |= std::find(cs.faults.begin(), cs.faults.end(), "web-error") != cs.faults.end();
                refusing |= std::find(cs.faults.begin(), cs.faults.end(), "console-refuse") != cs.faults.end();
                for (campaign::StepKind k : cs.steps)
                    kinds.insert((int)k);
                // The cycle gives its faults by name, so the side has to be looked up in the
                // table. A name that is not in the table adds no side.
                for (const std::string &f : cs.faults)
                    for (const campaign::FaultRow &r : campaign::faultTable())
                        if (f == r.name)
                            sides.insert(r.side);
                // The wait for the interrupted report is the trace in the text that a power cut
                // fell in an upload, so this looks at what the script does and not at the step
                // list.
                cutInUpload |= cs.text.find("wait check interrupted-report") != std::string::npos;
            }
            // Count closes the enumeration, so its value is the number of step kinds. The set must
            // reach it within six cycles.
            EXPECT_EQ(kinds.size(), (size_t)campaign::StepKind::Count) << seed << "/" << first;
            EXPECT_EQ(sides.size(), 3u) << seed << "/" << first;
            EXPECT_TRUE(cutInUpload) << seed << "/" << first;
            EXPECT_TRUE(wrongMac) << seed << "/" << first;
            EXPECT_TRUE(httpError) << seed << "/" << first;
            EXPECT_TRUE(refusing) << seed << "/" << first;
        }
    // A power cut that could not be played in an upload is told as a plain
    // one.
    for (int cycle = 1; cycle <= 60; ++cycle) {
        campaign::CycleScript cs = campaign::cycleScript(3, cycle);
        // For each script the steps listed as PowerCutUpload must equal the waits for an
        // interrupted report in the text. Listing the step where the script plays a plain cut
        // would make uploads larger than cuts.
        size_t uploads = 0, cuts = 0;
        for (campaign::StepKind k : cs.steps)
            uploads += k == campaign::StepKind::PowerCutUpload;
        // The search goes on from one character past the last hit. Starting again at the hit
        // itself would find it forever.
        for (size_t at = cs.text.find("wait check interrupted-report"); at != std::string::npos;
             at = cs.text.find("wait check interrupted-report", at + 1))
            ++cuts;
        EXPECT_EQ(uploads, cuts) << cs.text;
    }
}

TEST(CampaignGenerator, VirtualBoxScriptsDrawOnlyTheRowsItPlays)
{
    // Gathers fault names over all 300 cycles, because the comparison with the table at the end is
    // about the whole run and not about one script.
    std::set<std::string> drawn;
    for (int cycle = 1; cycle <= 300; ++cycle) {
        campaign::CycleScript cs = campaign::cycleScript(5, cycle, false, true);
        drawn.insert(cs.faults.begin(), cs.faults.end());
        std::vector<std::string> errors;
        std::vector<sim::ScriptLine> lines = sim::parseScript(cs.text, "cycle", &errors);
        ASSERT_TRUE(errors.empty()) << errors[0] << "\n" << cs.text;
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().command.verb, "check");
        // The bank's one setting, before the start; none of its rows.
        size_t settings = cs.text.find("\nbank settings distinct\n");
        // A script without the setting fails here too: find then gives npos, the largest value,
        // which is not less than the position of the start.
        EXPECT_LT(settings, cs.text.find("\nstart\n")) << cs.text;
        // The pattern begins with the newline, so it matches at the start of a line. Searching
        // from settings + 1 steps past the setting just found, and any hit after it is a second
        // bank command.
        EXPECT_EQ(cs.text.find("\nbank ", settings + 1), std::string::npos) << cs.text;
        EXPECT_EQ(cs.text.find("\nplatform tmp full"), std::string::npos) << cs.text;
        EXPECT_EQ(cs.text, campaign::cycleScript(5, cycle, false, true).text);
        // Ties the default arguments to the simulated board: leaving them out must mean the same
        // as (true, false). Twenty cycles are compared.
        if (cycle <= 20) {
            EXPECT_EQ(campaign::cycleScript(5, cycle).text, campaign::cycleScript(5, cycle, true, false).text);
        }
    }
    // The equality works both ways. A row marked for the virtual box but not drawn in 300 cycles
    // fails, and so does a drawn row that is not marked.
    for (const campaign::FaultRow &r : campaign::faultTable())
        EXPECT_EQ(drawn.count(r.name) > 0, r.onVirtualBox) << r.name;
    EXPECT_TRUE(drawn.count("web-down")) << "a module down is played on the virtual box too";
}

TEST(CampaignGenerator, CoversEveryFaultRowAndStepAndKeepsHoldsClearOfTheEdges)
{
    std::set<std::string> faults;
    std::set<int> steps;
    // One pass over 300 cycles serves two purposes: it collects what was drawn for the coverage
    // checks at the end, and replays each script line by line to check its timing and order.
    for (int cycle = 1; cycle <= 300; ++cycle) {
        campaign::CycleScript cs = campaign::cycleScript(3, cycle);
        faults.insert(cs.faults.begin(), cs.faults.end());
        for (campaign::StepKind k : cs.steps)
            steps.insert((int)k);
        std::istringstream in(cs.text);
        std::string line;
        // Both are states of the replay. started stays set once the start is seen, while updating
        // is set by a good package and cleared by the reboot or power cut that ends it.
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
            // The conversion succeeds only if a number follows the word, so lines such as "wait
            // reboot" or "wait up within" add nothing. A wait of 3 s and a hold of 4 s give a
            // middle of 7, under the limit of 9.
            if (updating && sscanf(line.c_str(), "wait %lf", &s) == 1)
                middle += s;
            if (updating && sscanf(line.c_str(), "button hold %lf", &s) == 1)
                middle += s;
            // A power cut ends it as the reboot does, in its middle.
            if (line.compare(0, 11, "wait reboot") == 0 || line == "power cut") {
                // A wait for a reboot or a power cut also occurs outside an update, where middle
                // holds no measured time, so the limit applies only while one runs.
                if (updating) {
                    EXPECT_LT(middle, 9) << cs.text;
                }
                updating = false;
            }
            for (int n = 1; n <= 4 && updating; ++n) {
                std::string module = "module " + std::to_string(n);
                if (line == module + " up") {
                    // A module may be brought up during an update only if its fault was put on in
                    // that same update and does not restart the bank. The count comes first so
                    // that the lookup does not insert a null pointer that would then be followed.
                    EXPECT_TRUE(putOn.count(module) && !putOn[module]->restartsBank) << line << "\n" << cs.text;
                    continue;
                }
                // The row's command is a format with a place for the module number. It is filled
                // in for module n and compared with the whole line, which tells which row the line
                // puts on.
                for (const campaign::FaultRow &r : campaign::faultTable()) {
                    char on[64];
                    snprintf(on, sizeof(on), r.on, n);
                    if (line == on)
                        putOn[module] = &r;
                }
            }
            // The two forbidden ranges lie around the changes of class. A 3 s, a 12 s and a 21 s
            // hold each fall clear of them, while one of 8.5 s could be taken either way and the
            // invariants could not judge it.
            if (sscanf(line.c_str(), "button hold %lf", &s) == 1) {
                // Not where the listener's second boundaries decide.
                EXPECT_FALSE(s >= 7 && s < 9.5) << line;
                EXPECT_FALSE(s >= 17.5 && s < 19.5) << line;
            }
            // Faults taken only at the first start-up come before it.
            started = started || line == "start";
            // From the start line onward no line may equal a start-only fault for any of the four
            // modules. Lines before the start are not compared, since that is where these faults
            // belong.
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
    // The steps are walked by number from 0 to Count, so a kind added to the enumeration is
    // demanded here without a change to the test.
    for (int k = 0; k < (int)campaign::StepKind::Count; ++k)
        EXPECT_TRUE(steps.count(k)) << campaign::stepName((campaign::StepKind)k) << " never drawn";
}

// The newest faults end before the invariants judge the box: a power cut
// is waited out, a stopped holder let go, a full /tmp freed (or emptied by
// the update's reboot), a refusing console accepts again and its client is
// waited for, a flooding module's start-up is followed by a clean one; and
// each of them is drawn within a short run of every seed.
TEST(CampaignGenerator, TheNewestFaultsEndBeforeTheInvariantsAndAppearAcrossSeeds)
{
    // These are pieces of text looked for anywhere in a line, not whole commands, so one entry
    // covers the same fault on any module.
    const char *const classes[] = {"power cut", "platform stop-holder", "platform tmp full", "console refuse",
                                   "flooding", "stall after", "reset after", "reboot silently", "bank switch"};
    for (unsigned seed : {1u, 2u, 2027u, 401u, 405u}) {
        std::set<std::string> seen;
        for (int cycle = 1; cycle <= 120; ++cycle) {
            std::string text = campaign::cycleScript(seed, cycle).text;
            std::istringstream in(text);
            std::vector<std::string> lines;
            for (std::string l; std::getline(in, l);)
                lines.push_back(l);
            // Walks back over the closing run of checks, leaving checks as the index of the first
            // invariant. A "wait check" line does not begin with "check " and so stays in the part
            // that is replayed.
            size_t checks = lines.size();
            while (checks > 0 && lines[checks - 1].compare(0, 6, "check ") == 0)
                --checks;
            // These carry the state of each fault through the lines. holder and tmpFull can go
            // back to false, so their value after the loop tells whether the fault is still on
            // when the invariants begin.
            bool holder = false, tmpFull = false, refused = false, flooded = false, rebootAfterFlood = false,
                 clientsWaited = false;
            for (size_t i = 0; i < checks; ++i) {
                const std::string &l = lines[i];
                for (const char *c : classes)
                    if (l.find(c) != std::string::npos)
                        seen.insert(c);
                if (l == "power cut") {
                    // The line after the cut must exist and must not be one of the invariants. It
                    // has to stop the test because lines[i + 1] is read next.
                    ASSERT_LT(i + 1, checks) << text;
                    EXPECT_EQ(lines[i + 1].compare(0, 14, "wait up within"), 0) << text;
                }
                // The latest of stop and release decides: a stop sets it, a release clears it, and
                // other lines leave it as it was.
                holder = l.compare(0, 20, "platform stop-holder") == 0 || (holder && l != "platform release-holder");
                tmpFull = l == "platform tmp full" ||
                          (tmpFull && l != "platform tmp free" && l.compare(0, 11, "wait reboot") != 0);
                // Once a console has refused, a later wait for all four clients is required. A
                // wait for 3 does not count, since it would show that a console is still refusing.
                refused = refused || l.find("console refuse") != std::string::npos;
                clientsWaited = clientsWaited || (refused && l == "wait clients 4 within 40");
                // A fault whose start-up cannot hear every module (a flooding
                // module, a line that breaks, a selector that cannot switch).
                for (const campaign::FaultRow &r : campaign::faultTable())
                    for (int n = 1; n <= 4 && r.needsCleanStartUp; ++n) {
                        char on[128];
                        snprintf(on, sizeof(on), r.on, n);
                        // A row may hold several lines while the script is read one at a time, so
                        // only the row's first line is compared. Without a newline, find gives
                        // npos and substr keeps the whole text.
                        if (l == std::string(on).substr(0, std::string(on).find('\n')))
                            flooded = true, rebootAfterFlood = false;
                    }
                rebootAfterFlood = rebootAfterFlood || (flooded && l.compare(0, 11, "wait reboot") == 0);
            }
            EXPECT_FALSE(holder) << "a holder still stopped\n" << text;
            EXPECT_FALSE(tmpFull) << "/tmp still full\n" << text;
            // Without a refusal clientsWaited stays false as well, so the equality holds for those
            // cycles and demands the wait in the others. The line for the flood below works alike.
            EXPECT_EQ(refused, clientsWaited) << text;
            EXPECT_EQ(flooded, rebootAfterFlood) << text;
            // The versions beside the flood judged before it ends, the
            // clean start-up after.
            size_t judged = text.find("wait check versions-flooded within");
            // Both directions are held: a flooded script must judge the versions beside the flood,
            // and a script without such a fault must not ask for that check.
            EXPECT_EQ(flooded, judged != std::string::npos) << text;
            if (flooded) {
                // The last plain reboot is the one that gives the clean start-up. Judging after it
                // would look at the versions without the flood.
                EXPECT_LT(judged, text.rfind("\nreboot\n")) << text;
            }
        }
        for (const char *c : classes)
            EXPECT_TRUE(seen.count(c)) << "seed " << seed << ": " << c << " never drawn in 120 cycles";
    }
    // A board that cannot fill /tmp: the same cycles without the filler.
    for (int cycle = 1; cycle <= 80; ++cycle) {
        // Leaving out the filler may change the text but not what is drawn: steps and faults stay
        // equal, so a seed and cycle name the same scenario on a board that cannot fill /tmp.
        campaign::CycleScript with = campaign::cycleScript(2027, cycle), without = campaign::cycleScript(2027, cycle, false);
        EXPECT_EQ(without.text.find("platform tmp"), std::string::npos) << without.text;
        EXPECT_EQ(with.steps, without.steps);
        EXPECT_EQ(with.faults, without.faults);
    }
}

BoxProcess proc(const std::string &name, double startedAt = 100)
{
    BoxProcess p;
    // The pid comes from the length of the name, so names of equal length share one: consoleKeeper
    // and telnet_client both get 1013. The tests using this helper must not depend on distinct
    // pids.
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
    // Takes out one daemon at a time, so each has to be missed by itself, and the finding must
    // name the one that is gone.
    for (size_t i = 0; i < all.size(); ++i) {
        std::vector<BoxProcess> less = all;
        less.erase(less.begin() + (long)i);
        sim::Check c = campaign::checkDaemonsRunning(less, campaign::boxDaemons());
        EXPECT_FALSE(c.ok) << all[i].name;
        EXPECT_NE(c.seen.find(all[i].name), std::string::npos) << c.seen;
    }
    // A process from before the start-up at 100 (the clock tick aside).
    EXPECT_TRUE(campaign::checkNoLeftovers({proc("consoleKeeper", 100.0), proc("telnet_client", 99.98)}, 100, 2).ok);
    // consoleKeeper began after the start-up at 100 and is fine. telnet_client began 40 s before
    // it and must be named, whereas the 0.02 s in the case above is let pass.
    sim::Check left = campaign::checkNoLeftovers({proc("consoleKeeper", 101), proc("telnet_client", 60)}, 100, 2);
    EXPECT_FALSE(left.ok);
    EXPECT_NE(left.seen.find("telnet_client"), std::string::npos) << left.seen;
}

TEST(CampaignInvariants, TmpFlashAndUpdates)
{
    // listings has one entry per start-up and passes says how many start-ups there were. One
    // listing for two start-ups fails: a start-up without evidence is not taken for an empty /tmp.
    // The entry "." is the directory itself and does not count as content.
    const struct {
        const char *what;
        std::vector<std::vector<std::string>> listings;
        int passes;
        bool ok;
    } tmp[] = {
        {"empty at both start-ups", {{}, {"."}}, 2, true},
        {"the second start-up found a package", {{}, {"./fw1830.bin"}}, 2, false},
        {"the second start-up not listed", {{}}, 2, false},
        {"the filler of a full /tmp is not the box's", {{"./simbox-tmp-filler"}, {}}, 2, true},
        {"the filler beside a package", {{}, {"./simbox-tmp-filler", "./fw1830.bin"}}, 2, false},
    };
    // The filler is excused by its exact path and excuses nothing beside it, so a package lying
    // next to it still fails.
    for (const auto &c : tmp)
        EXPECT_EQ(campaign::checkTmpEachStartUp(c.listings, c.passes, "./simbox-tmp-filler").ok, c.ok) << c.what;

    std::vector<std::string> own = {"./bin", "./bin/consoleKeeper", "./etc", "./etc/init.d", "./etc/init.d/network.sh", "./etc/moduleWebPassword",
                                    "./platform", "./platform/config.json", "./platform/config.lock",
                                    "./platform/factory", "./platform/factory/ProductID", "./var",
                                    "./var/moduleFwUpdate.journal", "./lib", "./lib/libboxplatform.so"};
    EXPECT_TRUE(campaign::checkFlashOwn(own).ok);
    // Each path is added alone to a list that passes, so it is the sole cause of the failure.
    // Several lie close to the box's own files, such as a temporary copy beside config.json or one
    // level too deep under bin, to show that a known directory does not cover whatever is in it.
    for (const char *foreign : {"./fw1830.bin", "./platform/config.json.tmp", "./platform/factory/x/y", "./bin/a/b", "./lib/a/b", "./etc/ppp/x",
                                "./var/moduleFwUpdate.journal.new", "./var/x"}) {
        std::vector<std::string> l = own;
        l.push_back(foreign);
        sim::Check c = campaign::checkFlashOwn(l);
        EXPECT_FALSE(c.ok) << foreign;
        EXPECT_NE(c.seen.find(foreign), std::string::npos) << c.seen;
    }
    // An empty listing is a failure, not a clean flash, because the box's own files would have to
    // be in it.
    EXPECT_FALSE(campaign::checkFlashOwn({}).ok);

    // Each start-up's output of moduleFwUpdate, and the start-ups a power
    // cut ended.
    const std::string accepted = "[firmwareUpdateChanged] get correct file.\n";
    const std::string rebooted = accepted + "update successful.\n[firmwareUpdateChanged] nuc977 now reboot...\n";
    const std::string reported =
        "[reportLastUpdate] the last firmware update did not finish: module 1 updated, module 2 interrupted during "
        "its upload, modules 3 and 4 not reached\n";
    // outputs has one text per start-up and cut counts start-ups from 1. In the second case {2}
    // names the middle text, which accepted a package, and the third text reports the
    // interruption. With {2} and the package accepted in the first start-up, as in the last case,
    // the cut excuses nothing.
    const struct {
        const char *what;
        std::vector<std::string> outputs;
        std::vector<int> cut;
        bool ok;
    } updates[] = {
        {"rebooted, then a rejected package", {rebooted, "get wrong file.\n", ""}, {}, true},
        {"cut in its middle, reported at the next start-up", {"", accepted, reported}, {2}, true},
        {"cut after it asked for the reboot", {rebooted, ""}, {1}, true},
        {"the last start-up accepted one", {"", accepted}, {}, false},
        {"two without a reboot", {accepted + accepted, ""}, {}, false},
        {"neither asked for the reboot nor cut", {accepted, ""}, {}, false},
        {"cut, and the next start-up did not report it", {accepted, ""}, {1}, false},
        {"reported, but no cut ended it", {accepted, reported}, {}, false},
        {"another start-up was cut", {accepted, reported, ""}, {2}, false},
    };
    for (const auto &c : updates)
        EXPECT_EQ(campaign::checkUpdatesRebooted(c.outputs, c.cut).ok, c.ok) << c.what;
}

TEST(CampaignInvariants, EachModuleAnUpdateSentToReceivedTheImage)
{
    const std::string update = "get correct file.\n[CURL] [UPDATE] [KVD Module 1]\n[CURL] [UPDATE] [KVD Module 2]\n"
                               "[CURL] [UPDATE] [KVD Module 3]\n[CURL] [UPDATE] [KVD Module 4]\n";
    const std::string module3Failed = "update module 3 failed. fail count=1\n";
    const std::string ended = "update successful.\nnuc977 now reboot...\n";
    // Builds the record of one upload as the module's web server would log it. All fields are
    // text, and the status is 200 unless a case asks for a failed one.
    auto upload = [](int module, const std::string &digest, const char *status = "200") {
        return sim::WebRecord{{"module", std::to_string(module)}, {"request", "upload"}, {"status", status},
                              {"sha256", digest}};
    };
    std::vector<sim::WebRecord> all = {upload(1, "aa"), upload(2, "aa"), upload(3, "aa"), upload(4, "aa")};
    // Module 3 has a record with the right digest but status 500. A matching digest alone
    // therefore must not count as received.
    std::vector<sim::WebRecord> not3 = {upload(1, "aa"), upload(2, "aa"), upload(3, "aa", "500"), upload(4, "aa")};
    // Module 4's upload landed on module 1's server.
    std::vector<sim::WebRecord> crossed = {upload(1, "aa"), upload(2, "aa"), upload(3, "aa"), upload(1, "aa")};
    // sent pairs a start-up, counted from 1, with the digest of the package sent in it; web holds
    // the uploads of all start-ups together. In the last case the update ran in start-up 2, so
    // "aa" is expected and the "bb" of start-up 1 is ignored. In the crossed case there are four
    // good uploads, yet module 4 has none, so counting them is not enough.
    const struct {
        const char *what;
        std::vector<std::string> outputs;
        std::vector<std::pair<int, std::string>> sent;
        std::vector<sim::WebRecord> web;
        bool ok;
    } cases[] = {
        {"every module received it", {update + ended, ""}, {{1, "aa"}}, all, true},
        {"module 3 failed and said so", {update + module3Failed + ended, ""}, {{1, "aa"}}, not3, true},
        {"cut before the end: not judged", {update, ""}, {{1, "aa"}}, {}, true},
        {"module 3 failed but was not reported", {update + ended, ""}, {{1, "aa"}}, not3, false},
        {"module 4's upload on module 1's server", {update + ended, ""}, {{1, "aa"}}, crossed, false},
        {"another package's image", {update + ended, ""}, {{1, "bb"}}, all, false},
        {"the image of the package sent in that start-up", {"get wrong file.\n", update + ended, ""},
         {{1, "bb"}, {2, "aa"}}, all, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(campaign::checkImagesReceived(c.outputs, c.sent, c.web).ok, c.ok) << c.what;
}

TEST(CampaignInvariants, VersionsBesideAFloodingModule)
{
    // Only the first two modules vary. Modules 3 and 4 publish a good version in every case, so
    // the outcome rests on the flooding module and its neighbour.
    auto status = [](const char *mcu1, const char *mcu2) {
        return nlohmann::json{{"device",
                               {{"deviceVersion",
                                 {{"others",
                                   {{"mcu1", {{"version", mcu1}}},
                                    {"mcu2", {{"version", mcu2}}},
                                    {"mcu3", {{"version", "1.0.05"}}},
                                    {"mcu4", {{"version", "1.0.05"}}}}}}}}}};
    };
    // The raw and the published version are written differently: a raw 1.2.15 goes with a
    // published 1.0.05, while 2.0.05 is rejected. The two texts are not to be compared directly.
    const std::map<int, std::string> raw = {{1, "1.2.15"}, {2, "1.2.15"}, {3, "1.2.15"}, {4, "1.2.15"}};
    // A flood excuses 0.0.00 for the module that floods and for no other, and it does not excuse a
    // wrong version. Module 1 may thus show 0.0.00 or 1.0.05 while flooding, but not 2.0.05.
    const struct {
        const char *what;
        nlohmann::json status;
        std::vector<int> flooding;
        bool ok;
    } cases[] = {
        {"module 1's answer drowned in its flood", status("0.0.00", "1.0.05"), {1}, true},
        {"module 1's answer heard through its flood", status("1.0.05", "1.0.05"), {1}, true},
        {"no flood: module 1 published none", status("0.0.00", "1.0.05"), {}, false},
        {"module 2 took module 1's flood for its answer", status("0.0.00", "0.0.00"), {1}, false},
        {"module 1 published another version", status("2.0.05", "1.0.05"), {1}, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(campaign::checkVersionsBesideFlooding(raw, c.status, c.flooding).ok, c.ok) << c.what;
}

TEST(CampaignInvariants, FactoryDefaultsAndModeSwitchesNeedTheirHolds)
{
    const std::string factory = "Now is Reset Default Mode.\nNUC977 & KVD Start To Reset Default.\nDone!!!\n";
    const std::string toStatic = "Now is IP Mode Change.\nNow DHCP->STATIC\nBlink 1 Time!!!\n";
    const std::string toDhcp = "Now is IP Mode Change.\nNow STATIC->DHCP\n";
    const std::string failedWrite = "user_config_update({\"eth0\":{}}) failed!\n";
    // A hold is its start and its length in seconds. The three lengths stand for the three
    // classes: 3 s asks for nothing, 12 s for a mode switch and 21 s for the factory default.
    std::vector<Hold> none, shortHold = {{1, 3}}, switchHold = {{1, 12}}, factoryHold = {{1, 21}};
    // Outputs and bus requests are both held against the holds. A request on the bus without a
    // long enough hold fails even if the output is silent, and one 21 s hold pays for one default,
    // not two.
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

    // The box starts in DHCP in all of these cases. Two switches give DHCP, STATIC, DHCP, so the
    // mode at the end must be DHCP again. After a failed write the mode must stay, and a blink
    // that follows the failure counts as an acknowledgement unless a factory default began in
    // between.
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
        {"the write failed, then a factory default blinks", {{1, 12}, {40, 21}},
         {toStatic + failedWrite + "Now is Reset Default Mode.\nBlink 1 Time!!!\n"}, "DHCP", true},
        {"the write failed and was acknowledged", switchHold,
         {"Now is IP Mode Change.\nNow DHCP->STATIC\n" + failedWrite + "Blink 1 Time!!!\nBlink 2 Time!!!\n"}, "DHCP",
         false},
        {"a switch after a short hold", shortHold, {toStatic}, "STATIC", false},
        {"a switch after a factory hold", factoryHold, {toStatic}, "STATIC", false},
        {"the mode changed without a switch", none, {""}, "STATIC", false},
        // A switch that went the wrong way: from DHCP it says (and stores)
        // DHCP again.
        {"a switch from DHCP to DHCP", switchHold, {toDhcp}, "DHCP", false},
        {"a 12 s hold that did not switch", switchHold, {""}, "DHCP", false},
        {"an 8.5 s hold that did not switch (at the class's edge)", {{1, 8.5}}, {""}, "DHCP", true},
    };
    for (const auto &c : switches)
        EXPECT_EQ(campaign::checkModeSwitches(c.holds, c.outputs, "DHCP", c.modeNow).ok, c.ok) << c.what;

    // After a factory default the listener has ended: a hold is not
    // watched until resetButton starts again (a start-up, or init bringing
    // it back after a kill).
    const std::string factoryDone = "Now is Reset Default Mode.\nNUC977 & KVD Start To Reset Default.\nDone!!!\n";
    // The times decide which holds were watched. The hold from 40 to 52 comes after the default at
    // 19, so it needs no switch unless a restart, here at 30, lies between them. In the third case
    // the 12 s hold ends at 13, before the default at 58, and so should have switched.
    const struct {
        const char *what;
        std::vector<Hold> holds;
        std::vector<double> restarts, factory;
        std::string output;
        const char *modeNow;
        bool ok;
    } afterDefault[] = {
        {"a 12 s hold after a factory default, no restart", {{1, 21}, {40, 12}}, {}, {19}, factoryDone, "DHCP", true},
        {"a 12 s hold after a factory default and a restart", {{1, 21}, {40, 12}}, {30}, {19}, factoryDone, "DHCP",
         false},
        {"a 12 s hold before a factory default", {{1, 12}, {40, 21}}, {}, {58}, factoryDone, "DHCP", false},
        {"a switch after a factory default and a restart", {{1, 21}, {40, 12}}, {30}, {19},
         factoryDone + toStatic, "STATIC", true},
    };
    // The restart and factory default times are passed here only; the calls above leave them out.
    // The single output is wrapped as the text of one start-up.
    for (const auto &c : afterDefault)
        EXPECT_EQ(campaign::checkModeSwitches(c.holds, {c.output}, "DHCP", c.modeNow, c.restarts, c.factory).ok, c.ok)
            << c.what;
}

TEST(CampaignResources, SlopeAfterTheWarmUp)
{
    using campaign::grows;
    // The first two values are warm-up and must not weigh in. {3, 1, 2, 3, 4, 5} is judged on 2,
    // 3, 4, 5 and grows, although its first value is high. {1, 2, 3} leaves one value, too few to
    // judge, and {2, 1, 1, 1, 2} leaves 1, 1, 2, where a single rise at the end is not growth.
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
        {"a count that depends on how the cycle ended", {2, 1, 1, 1, 2}, campaign::Threads, false},
        {"one thread per cycle from a high first cycle", {3, 1, 2, 3, 4, 5}, campaign::Threads, true},
        {"falling", {5, 5, 4, 3, 2, 1}, campaign::Children, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(grows(c.values, c.r, 2), c.grows) << c.what;
    // Without the two nines the values are 1, 2, 3, 4, which rise by exactly 1 per cycle. If the
    // nines were counted, they would pull the slope down.
    EXPECT_DOUBLE_EQ(campaign::slopeAfterWarmUp({9, 9, 1, 2, 3, 4}, 2), 1.0);

    campaign::ResourceTable table;
    for (int c = 1; c <= 5; ++c) {
        campaign::Usage u;
        // The five cycles give 5, 5, 8, 9, 10 descriptors. After a warm-up of two, 8, 9, 10
        // remain, hence the +1.00 expected below. The jump from 5 to 8 falls at the edge of the
        // warm-up and must not enter the slope.
        u.fds = 5 + (c > 2 ? c : 0);
        table.add(c, {{"consoleKeeper", u}});
    }
    std::vector<std::string> growing;
    std::string text = table.text(2, &growing);
    // Exactly one entry: the fields of Usage that were not set stay level over the cycles and must
    // not be reported. The assertion also guards the read of growing[0].
    ASSERT_EQ(growing.size(), 1u) << text;
    EXPECT_EQ(growing[0], "consoleKeeper fds +1.00/cycle");
    EXPECT_NE(text.find("GROWS"), std::string::npos) << text;
}

TEST(CampaignResources, ReadsThisProcess)
{
    BoxProcess self;
    // Reads the test's own process, the one whose values can be checked here without starting
    // another. The assertion stops the test if nothing was read, since the lines below would then
    // judge an unfilled record.
    ASSERT_TRUE(sim::readProcess("self", &self));
    // The entry is asked for by the word "self", so the pid has to come from what was read and not
    // from the name given.
    EXPECT_EQ(self.pid, getpid());
    EXPECT_GE(self.threads, 1);
    // Standard input, output and error are normally open, which makes three the least to expect.
    EXPECT_GE(self.fds, 3);
    EXPECT_GT(self.anonKb, 0);
    // The start must be on the same clock as timeOfDay(), not in seconds since the machine booted.
    // The 600 s leave room for tests that ran earlier in this process.
    EXPECT_NEAR(self.startedAt, sim::timeOfDay(), 600);
}

} // namespace
