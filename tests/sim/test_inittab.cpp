// The simulated board's init reads the box's inittab as busybox init does.
#include <gtest/gtest.h>

#include <string>

#include "board.h"
#include "inittab.h"

namespace {

// Feeds single lines to the parser and checks the one entry, or none, that comes out. The name is
// the last path part of the first word, so "/bin/vbox-ctl" gives "vbox-ctl"; for S50boxprograms
// with "run" it is the word after that, here "resetButton".
TEST(Inittab, LinesTheirActionsAndTheProgramsTheyRun)
{
    struct Row {
        const char *line;
        const char *action; // "" when the line is skipped
        const char *process;
        const char *name;
        // Tells a line skipped in silence, such as a comment or a blank, from one that is
        // reported, such as an entry with no process or no colons. Both yield no entry.
        bool bad;
    } rows[] = {
        {"# a comment", "", "", "", false},
        {"   ", "", "", "", false},
        {"::once:/mnt/mtd/etc/init.d/S50boxprograms start", "once", "/mnt/mtd/etc/init.d/S50boxprograms start",
         "S50boxprograms", false},
        {"::respawn:/mnt/mtd/etc/init.d/S50boxprograms run resetButton DEFAULT 0", "respawn",
         "/mnt/mtd/etc/init.d/S50boxprograms run resetButton DEFAULT 0", "resetButton", false},
        {"ttyS1::respawn:/bin/vbox-ctl", "respawn", "/bin/vbox-ctl", "vbox-ctl", false},
        {"::respawn:sleep 100000", "respawn", "sleep 100000", "sleep", false},
        {"::respawn:", "", "", "", true},
        {"respawn /bin/ledIndicator", "", "", "", true},
    };
    for (const Row &r : rows) {
        std::string bad;
        std::vector<sim::InitEntry> e = sim::parseInittab(std::string(r.line) + "\n", &bad);
        EXPECT_EQ(bad.empty(), !r.bad) << r.line;
        if (r.action[0] == '\0') {
            EXPECT_TRUE(e.empty()) << r.line;
            continue;
        }
        // Must stop the test on failure, since the checks below index e[0].
        ASSERT_EQ(e.size(), 1u) << r.line;
        EXPECT_EQ(e[0].action, r.action) << r.line;
        EXPECT_EQ(e[0].process, r.process) << r.line;
        EXPECT_EQ(e[0].name, r.name) << r.line;
    }
}

// The installed inittab: the start-up pass, then one respawn line per
// daemon, in the box's start order.
TEST(Inittab, TheBoxsOwnStartsThePassOnceAndEveryDaemonForEver)
{
    // No place for bad lines is passed, so a malformed line would show up only as an entry missing
    // from the list.
    std::vector<sim::InitEntry> e = sim::parseInittab(sim::readFile(sim::sourceDir() + "/install/inittab"));
    std::vector<std::string> got;
    for (const sim::InitEntry &x : e)
        got.push_back(x.action + " " + x.name);
    // Comparing whole lists makes a missing, extra or reordered entry fail, so a daemon added to
    // the inittab must be added here at its place.
    EXPECT_EQ(got, (std::vector<std::string>{"once S50boxprograms", "respawn ledIndicator", "respawn resetButton",
                                             "respawn moduleFwUpdate", "respawn consoleKeeper"}));
}

} // namespace
