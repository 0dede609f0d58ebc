// The channel selector's rules, one row per way a run can end, and the
// settling of the line after a switch.
#include <gtest/gtest.h>

#include <signal.h>

#include "linkSelector.h"

namespace {

// Checks three pure decisions as tables of plain numbers, with no process started and no real line
// or clock. A run's end is first sorted into an outcome, the outcome then decides whether to run
// again, and separate timing rows give the wait left after a switch.
int exited(int code)
{
    // A POSIX wait status keeps the exit code in bits 8 to 15, so exited(1) is 256, while a bare
    // signal number in the low bits means death by that signal.
    return (code & 0xff) << 8;
}

struct OutcomeRow {
    const char *what;
    int started, hung, status;
    int outcome;
};

TEST(LinkSelector, WhatARunsEndSaysAboutTheSwitch)
{
    // A shell reports a command killed by signal n as 128 + n, so 130 and 143 count as cut short,
    // yet 128 and 255 stay done.
    const OutcomeRow rows[] = {
        {"switched", 1, 0, exited(0), SELECTOR_DONE},
        {"its own failure (status ignored)", 1, 0, exited(1), SELECTOR_DONE},
        {"status 2", 1, 0, exited(2), SELECTOR_DONE},
        {"status 125", 1, 0, exited(125), SELECTOR_DONE},
        {"status 128", 1, 0, exited(128), SELECTOR_DONE},
        {"not executable", 1, 0, exited(126), SELECTOR_CANNOT_RUN},
        {"missing", 1, 0, exited(127), SELECTOR_CANNOT_RUN},
        {"no shell to start", 0, 0, 0, SELECTOR_CANNOT_RUN},
        {"still running at the bound", 1, 1, 0, SELECTOR_HUNG},
        {"the shell killed", 1, 0, SIGKILL, SELECTOR_INCOMPLETE},
        {"the selector killed, as the shell tells (130)", 1, 0, exited(128 + SIGINT), SELECTOR_INCOMPLETE},
        {"the selector ended by SIGTERM (143)", 1, 0, exited(128 + SIGTERM), SELECTOR_INCOMPLETE},
        {"status 255", 1, 0, exited(255), SELECTOR_DONE},
    };
    for (const OutcomeRow &r : rows)
        EXPECT_EQ(linkSelectorOutcome(r.started, r.hung, r.status), r.outcome) << r.what;
}

TEST(LinkSelector, OnlyARunCutShortIsMadeAgainAndNotForEver)
{
    // The limit must be at least 2, or this first check fails.
    EXPECT_TRUE(linkSelectorRunAgain(SELECTOR_INCOMPLETE, 1));
    EXPECT_TRUE(linkSelectorRunAgain(SELECTOR_INCOMPLETE, LINK_SELECTOR_RUNS - 1));
    EXPECT_FALSE(linkSelectorRunAgain(SELECTOR_INCOMPLETE, LINK_SELECTOR_RUNS));
    for (int outcome : {SELECTOR_DONE, SELECTOR_CANNOT_RUN, SELECTOR_HUNG})
        EXPECT_FALSE(linkSelectorRunAgain(outcome, 1)) << outcome;
}

struct SettleRow {
    const char *what;
    int sinceSwitchMs, sinceByteMs, left;
};

TEST(LinkSelector, TheLineSettlesUntilQuietOrTheBound)
{
    // The wait left is the smaller of the quiet time and the bound's remainder, never below 0.
    // Quiet counts from the later of switch and last byte: (1, 1000) leaves the quiet time less 1.
    // The rows at 30 ms need the bound to exceed the quiet time by at least 30.
    const SettleRow rows[] = {
        {"at once", 0, 0, LINK_SETTLE_QUIET_MS},
        {"quiet 2 ms", 2, 2, LINK_SETTLE_QUIET_MS - 2},
        {"quiet long enough", LINK_SETTLE_QUIET_MS, LINK_SETTLE_QUIET_MS, 0},
        {"a byte just came", 30, 0, LINK_SETTLE_QUIET_MS},
        {"a byte 1 ms ago", 30, 1, LINK_SETTLE_QUIET_MS - 1},
        {"bytes keep coming: the bound", LINK_SETTLE_MAX_MS - 2, 0, 2},
        {"the bound has passed", LINK_SETTLE_MAX_MS, 0, 0},
        {"long after", 5000, 0, 0},
        {"no byte since the switch", 1, 1000, LINK_SETTLE_QUIET_MS - 1},
        {"a clock that went back", -7, -3, LINK_SETTLE_QUIET_MS},
    };
    for (const SettleRow &r : rows)
        EXPECT_EQ(linkSettleLeftMs(r.sinceSwitchMs, r.sinceByteMs), r.left) << r.what;
}

} // namespace
