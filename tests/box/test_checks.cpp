// The simulated box's checks fed broken records: each must fail on the
// record of a box that does not do what the check names (and pass on a
// sound one), whatever else the record holds.
#include <gtest/gtest.h>

#include "boxview.h"
#include "checks.h"

namespace {

using nlohmann::json;

// An LED record: the level at `start`, then a change after each gap.
std::vector<sim::LedLevel> led(double start, bool lit, const std::vector<double> &gaps)
{
    // Each gap is the length of the level before it, so n gaps make n + 1 levels and the last one
    // has no end of its own. led(100.2, true, {1, 1, 1}) gives lit at 100.2, dark at 101.2, lit at
    // 102.2 and dark at 103.2; how long that last level lasts depends on the end time handed to
    // the check.
    std::vector<sim::LedLevel> out = {{start, lit}};
    for (double g : gaps) {
        lit = !lit;
        out.push_back({out.back().at + g, lit});
    }
    return out;
}

TEST(SimboxChecks, UpdateBlinks)
{
    // The flag goes on at 100, the update ends at 112.
    std::vector<double> blinking(11, 1.0);
    std::vector<double> buttonOnly = {30, 1, 1, 1, 1}; // acknowledgement blinks after the window
    // Accepted and refused records stand side by side so that a limit moved either way shows up.
    // Steady periods of 1.25 s are accepted and 2 s refused; a single period of 1.6 s among sound
    // ones is accepted, while a single one of 0.45 s is refused.
    const struct {
        const char *what;
        std::vector<sim::LedLevel> edges;
        bool ok;
    } cases[] = {
        {"blinks 1 s lit, 1 s dark", led(100.2, true, blinking), true},
        {"the first cycle's dark blip", [] {
             // Ten 1 s periods from 100.2, with two levels put in front so that the record stays
             // in time order: lit from 90, dark at 100.19, lit again at 100.2. The dark blip lasts
             // 0.01 s and must not be judged as a period that is too short.
             auto e = led(100.2, true, std::vector<double>(10, 1.0));
             e.insert(e.begin(), {{90, true}, {100.19, false}});
             return e;
         }(), true},
        {"slow by a quarter second", led(100.2, true, std::vector<double>(8, 1.25)), true},
        {"never blinks: lit throughout", led(50, true, {}), false},
        {"blinks only for the button, after the update", led(80, true, buttonOnly), false},
        {"blinks before the flag only", led(90, true, {1, 1, 1, 1, 1, 1}), false},
        {"too fast: 0.5 s", led(100.2, true, std::vector<double>(20, 0.5)), false},
        {"too slow: 2 s", led(100.2, true, std::vector<double>(5, 2.0)), false},
        {"three periods only", led(100.2, true, {1, 1, 1}), false},
        {"one period stretched by a late wake-up", led(100.2, true, {1, 1, 1, 1.6, 1, 1, 1, 1, 1, 1}), true},
        {"the reboot cuts the last period short", led(100.2, true, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1.2}), true},
        // The level held after the last change up to the reboot is a
        // period too: an LED daemon that died mid-update.
        {"stopped 4 s before the reboot", led(100.2, true, {1, 1, 1, 1, 1, 1, 1}), false},
        {"stopped after five periods of a long update", led(100.2, true, {1, 1, 1, 1, 1}), false},
        {"every other period 2 s", led(100.2, true, {1, 2, 1, 2, 1, 2, 2}), false},
        {"a blink of 0.45 s", led(100.2, true, {1, 1, 0.45, 1, 1, 1, 1}), false},
        {"blinking at 0.25 s", led(100.2, true, std::vector<double>(40, 0.25)), false},
        {"empty record", {}, false},
    };
    for (const auto &c : cases) {
        // The window from 100 to 112 and the limits are the same for all rows, so the edges alone
        // decide. In the row cut by the reboot the last edge is at 111.4 and its level is held for
        // 0.6 s, which the end of the window excuses. In the row that stopped 4 s early the last
        // edge is at 107.2, and 4.8 s of one level is a failure.
        sim::Check r = sim::checkUpdateBlinks(c.edges, 100, 112, 4, 0.35);
        EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.seen;
    }
    // The LED daemon killed 0.4 s into a dark second and back at once: the
    // period the kill cut is not judged, a short one elsewhere is.
    std::vector<sim::LedLevel> cutByKill = led(100.2, true, {1, 1, 1, 0.4, 1, 1, 1, 1, 1, 1, 1, 1});
    // The record goes dark at 103.2 and lit at 103.6. With no kill time given, that 0.4 s period
    // counts like the others and fails the record.
    EXPECT_FALSE(sim::checkUpdateBlinks(cutByKill, 100, 112, 4, 0.35).ok);
    // 103.4 lies between the edges at 103.2 and 103.6, so the short period is the one the kill cut
    // and is left out of the judgement.
    EXPECT_TRUE(sim::checkUpdateBlinks(cutByKill, 100, 112, 4, 0.35, {103.4}).ok);
    // 107.0 falls in the full period from 106.6 to 107.6. A kill excuses the period it lies in and
    // no other, so the short one at 103.2 still counts.
    EXPECT_FALSE(sim::checkUpdateBlinks(cutByKill, 100, 112, 4, 0.35, {107.0}).ok);
    // Killed 7 s into a 70 s update: five good periods, then dark to the end.
    sim::Check killed = sim::checkUpdateBlinks(led(100.2, true, {1, 1, 1, 1, 1, 1}), 100, 170, 4, 0.35);
    EXPECT_FALSE(killed.ok) << killed.seen;
    // The verdict alone could come from some other rule. The last edge is at 106.2 and the end at
    // 170, so the text has to speak of the level held for the remaining 63.8 s.
    EXPECT_NE(killed.seen.find("for the last"), std::string::npos) << killed.seen;
    // The check counts the periods between the edges as the summary's
    // timeline does, and says the held level apart.
    std::vector<sim::LedLevel> blinks = led(100.2, true, {1, 1, 1, 1, 1, 1, 1, 1, 1.2});
    sim::Check counted = sim::checkUpdateBlinks(blinks, 100, 111, 4, 0.35);
    // ledTimeline takes its edges in another type than the check does, so the same record is
    // copied over; the two counts below are comparable because both come from `blinks`.
    sim::LedEdges edges;
    for (const sim::LedLevel &e : blinks)
        edges.emplace_back(e.at, e.lit);
    // Joined into one text so that the search below does not depend on which line of the timeline
    // carries the count.
    std::string timeline;
    for (const std::string &l : sim::ledTimeline(edges, 111))
        timeline += l + "\n";
    // Nine gaps give ten levels and nine periods between edges. The tenth level, from 109.4 to the
    // end at 111, is not one of the nine; both texts must agree on that, or a reader comparing
    // them would think an edge was lost.
    EXPECT_NE(timeline.find("blinking: 9 lit/dark periods"), std::string::npos) << timeline;
    EXPECT_NE(counted.seen.find("(9 between the edges, then the level held up to the end;"), std::string::npos)
        << counted.seen;
}

// `show flash`: the totals, what a cut would lose now, each file with what
// cuts put back.
TEST(SimboxChecks, FlashView)
{
    // The totals agree with the files: 5 and 2 writes make 7, and the 2 lost writes are those of
    // var/j. "platform/config.lock" stands under "unsynced" without an entry under "files", so its
    // line has to come from "unsynced" itself.
    json counts = json::parse(R"({"cuts":1,"asked":2,"writes":7,"fsync":3,"fdatasync":1,"fsyncdir":2,"putBack":1,
        "lostWrites":2,"files":{"platform/config.json.tmp.9":{"writes":5,"fsync":3,"fdatasync":1,"putBack":0,
        "lostWrites":0},"var/j":{"writes":2,"fsync":0,"fdatasync":0,"putBack":1,"lostWrites":2}},
        "dirs":{"platform":2},"unsynced":{"platform/config.lock":4}})");
    std::vector<std::string> lines = sim::flashView(counts);
    // An assertion and not an expectation, because the lines are indexed up to 3 below and a
    // shorter result would be read past its end. The four are the totals, one unsynced file and
    // two files with their counts.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "flash since the mount: 3 fsync, 1 fdatasync, 2 fsyncdir, 7 writes; 1 power cuts put 1 files "
                        "back (2 writes lost)");
    EXPECT_EQ(lines[1], "  written since their last sync: platform/config.lock (4 writes)");
    // With "putBack" at 0 the line ends after the syncs; the clause about lost writes appears for
    // var/j below, where a cut did put the file back. Sync counts of zero are still written out
    // there.
    EXPECT_EQ(lines[2], "  platform/config.json.tmp.9: 5 writes, 3 fsync, 1 fdatasync");
    EXPECT_EQ(lines[3], "  var/j: 2 writes, 0 fsync, 0 fdatasync, put back 1 times (2 writes lost)");
    // A null document, with no counts to show, still yields one line, so the view is not silently
    // blank.
    EXPECT_EQ(sim::flashView(json()).size(), 1u);
}

TEST(SimboxChecks, ModeSwitched)
{
    json dhcp = json::parse(R"({"network":{"eth0":{"bootProto":"DHCP"}}})");
    json stat = json::parse(R"({"network":{"eth0":{"bootProto":"STATIC"}}})");
    // A null json stands for a store that could not be read, an empty object for one that was read
    // but holds no mode. The rows fix the direction too: DHCP has to become STATIC, and a readable
    // store with another mode or none has to become DHCP. That is why an empty store followed by
    // DHCP passes and one followed by STATIC does not. The spelling after the switch must be the
    // upper-case one.
    const struct {
        const char *what;
        json before, after;
        bool ok;
    } cases[] = {
        {"switched", dhcp, stat, true},
        {"switched back", stat, dhcp, true},
        {"no switch", dhcp, dhcp, false},
        {"switched to a mode the box does not write", dhcp, json::parse(R"({"network":{"eth0":{"bootProto":"static"}}})"), false},
        {"from a lower-case mode to DHCP", json::parse(R"({"network":{"eth0":{"bootProto":"dhcp"}}})"), dhcp, true},
        {"from no mode to DHCP", json::object(), dhcp, true},
        {"from no mode to STATIC", json::object(), stat, false},
        {"unreadable after", dhcp, json(), false},
        {"unreadable before", json(), stat, false},
        {"both unreadable", json(), json(), false},
        {"key missing after", dhcp, json::object(), false},
        {"not a text", dhcp, json::parse(R"({"network":{"eth0":{"bootProto":1}}})"), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sim::checkModeSwitched(c.before, c.after).ok, c.ok) << c.what;
}

TEST(SimboxChecks, ControllerReboot)
{
    const std::string asked = "[firmwareUpdateChanged] curl update process done.\n"
                              "[firmwareUpdateChanged] nuc977 now reboot...\n";
    const std::string restarted = "Sent SIGKILL to all processes\nRequesting system reboot\n"
                                  "[   47.2] reboot: Restarting system\n";
    // The panic console ends with the same "Restarting system" line as a sound reboot, so that
    // line by itself cannot prove that the controller was rebooted on request.
    const std::string panic = "[   12.0] Kernel panic - not syncing: Attempted to kill init!\n"
                              "[   13.0] reboot: Restarting system\n";
    // The two verdicts are not opposites. In four of the rows both checks fail, for example when
    // the machine restarted without having been asked: that is neither the wanted reboot nor a run
    // without one. Deriving one check from the other by negation would break these rows.
    const struct {
        const char *what;
        std::string output, console;
        bool rebooted, notRebooted;
    } cases[] = {
        {"asked and restarted", asked, restarted, true, false},
        {"restarted, never asked", "", restarted, false, false},
        {"asked, the machine ended without restarting", asked, "Requesting system reboot\n", false, false},
        {"a kernel panic", asked, panic, false, false},
        {"a panic without asking", "", panic, false, false},
        {"neither", "update module 1 failed\n", "", false, true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sim::checkControllerReboot(c.output, c.console).ok, c.rebooted) << c.what;
        EXPECT_EQ(sim::checkNoControllerReboot(c.output, c.console).ok, c.notRebooted) << c.what;
    }
}

TEST(SimboxChecks, VersionNormalisation)
{
    // Versions with major 1 come out as if 2 were taken from the minor number and 10 from the
    // patch: 1.3.25 gives 1.1.15. Where either would fall below zero, as in 1.2.9 or 1.1.12, the
    // result is 0.0.00. From major 2 on the numbers stay and the patch is padded to two digits,
    // 2.0.5 to 2.0.05. Applying the rule twice does harm: 1.2.15 gives 1.0.05, and that gives
    // 0.0.00.
    const struct {
        const char *raw, *published;
    } cases[] = {
        {"1.2.10", "1.0.00"}, {"1.3.25", "1.1.15"}, {"1.2.9", "0.0.00"}, {"1.1.12", "0.0.00"},
        {"2.0.5", "2.0.05"},  {"3.1", "3.1.00"},    {"5", "5.0.00"},     {"0.9.9", "0.0.00"},
        {"", "0.0.00"},       {"1.2.3.4", ""},      {"1..2.10", "1.0.00"}, {"1.0.05", "0.0.00"},
        {"2.2.10", "2.2.10"}, {"2.0.123", "2.0.123"}, {"1.2.15", "1.0.05"},
        // A garbled answer that begins with a digit, a version with a blank.
        {"3\xda\xa8N\xd0\xde\x16X", "0.0.00"}, {"1.2.15 ", "0.0.00"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sim::normalisedVersion(c.raw), c.published) << c.raw;
}

TEST(SimboxChecks, PublishedVersions)
{
    // In a raw literal the \r\n stays two JSON escapes, so each record keeps to one line and the
    // parser makes the control characters. An answer belongs to the command last sent on its
    // channel: channel 3 replies to "ROrvMac", so its text is no version. The results below come
    // without the line ending.
    const std::string bankLog = R"({"ev":"cmd","ch":1,"cmd":"Version"}
{"ev":"tx","ch":1,"text":"1.2.15\r\n"}
{"ev":"cmd","ch":2,"cmd":"Version"}
{"ev":"tx","ch":2,"text":"2.0.5\r\n"}
{"ev":"cmd","ch":3,"cmd":"ROrvMac"}
{"ev":"tx","ch":3,"text":"02-4e-7a-00-00-03\r\n"}
{"ev":"cmd","ch":4,"cmd":"Version"}
{"ev":"tx","ch":4,"text":"1.3.25\r\n"}
{"ev":"tx","ch":4,"text":"9.9.99\r\n"}
)";
    std::map<int, std::string> raw = sim::rawVersions(bankLog);
    // Checked before the lookups, since operator[] on a map adds an empty entry for a missing
    // module and would change the size. The same map is handed to checkPublishedVersions further
    // down.
    ASSERT_EQ(raw.size(), 3u); // module 3 never answered "Version"
    EXPECT_EQ(raw[1], "1.2.15");
    EXPECT_EQ(raw[4], "1.3.25"); // the first answer
    // A module whose firmware changed between start-ups: the answers of
    // the start-up that began at 200 count, not the first of the run.
    const std::string twoBoots = R"({"t":101,"ev":"cmd","ch":2,"cmd":"Version"}
{"t":101.1,"ev":"tx","ch":2,"text":"2.0.5\r\n"}
{"t":201,"ev":"cmd","ch":2,"cmd":"Version"}
{"t":201.1,"ev":"tx","ch":2,"text":"2.2.10\r\n"}
)";
    // Without a start time the whole log counts, so the answer at 101.1 is the first.
    EXPECT_EQ(sim::rawVersions(twoBoots)[2], "2.0.5");
    // A start of 200 leaves out the exchange at 101, and the first answer after it is the one at
    // 201.1.
    EXPECT_EQ(sim::rawVersions(twoBoots, 200)[2], "2.2.10");
    EXPECT_EQ(sim::rawVersions(twoBoots, 201)[2], "2.2.10"); // a record at the start-up's own time
    // Asked with count and not with [], which would create the entry and return an empty text,
    // hiding the difference between no answer and an empty one.
    EXPECT_EQ(sim::rawVersions(twoBoots, 300).count(2), 0u);
    // Builds the part of the store that the check reads, one entry per module. A null pointer
    // leaves the module's entry out altogether, which is a different case from a published 0.0.00.
    auto status = [](const char *v1, const char *v2, const char *v3, const char *v4) {
        json s;
        const char *v[] = {v1, v2, v3, v4};
        // Modules are numbered from 1 and the array from 0, hence n - 1 for the value and n for
        // the name.
        for (int n = 1; n <= 4; ++n)
            if (v[n - 1] != nullptr)
                s["device"]["deviceVersion"]["others"]["mcu" + std::to_string(n)]["version"] = v[n - 1];
        return s;
    };
    // The good row is the raw map put through the normalisation: 1.2.15 to 1.0.05, 2.0.5 to
    // 2.0.05, 1.3.25 to 1.1.15. Module 3 gave no version and must still be published, as 0.0.00;
    // leaving it out or giving it some other version both fail.
    const struct {
        const char *what;
        json status;
        bool ok;
    } cases[] = {
        {"as published", status("1.0.05", "2.0.05", "0.0.00", "1.1.15"), true},
        {"the raw text published", status("1.2.15", "2.0.05", "0.0.00", "1.1.15"), false},
        {"modules swapped", status("2.0.05", "1.0.05", "0.0.00", "1.1.15"), false},
        {"the silent module left out", status("1.0.05", "2.0.05", nullptr, "1.1.15"), false},
        {"the silent module given a version", status("1.0.05", "2.0.05", "1.0.05", "1.1.15"), false},
        {"unreadable store", json(), false},
    };
    for (const auto &c : cases) {
        sim::Check r = sim::checkPublishedVersions(raw, c.status);
        EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.seen;
    }
}

TEST(SimboxChecks, ConsoleClients)
{
    // The address and the number of a client belong together: the last digit of the address is the
    // last digit of the number. The row with the wrong number relies on that pairing.
    std::vector<std::string> four;
    for (int n = 1; n <= 4; ++n)
        four.push_back("/mnt/mtd/bin/telnet_client 168.95.0.1" + std::to_string(n) + " 0" + std::to_string(n));
    // The list is taken by value, here and in `without`, so `four` stays whole for the rows that
    // follow.
    auto with = [&](std::vector<std::string> v, const std::string &extra) {
        v.push_back(extra);
        return v;
    };
    auto without = [&](std::vector<std::string> v, size_t i) {
        v.erase(v.begin() + (long)i);
        return v;
    };
    // Counting the clients is not enough. With the wrong number there are still four of them, and
    // with one listed twice all the right ones are present; both must fail. Order does not matter.
    const struct {
        const char *what;
        std::vector<std::string> clients;
        bool ok;
    } cases[] = {
        {"four", four, true},
        {"four, listed in another order", {four[3], four[1], four[0], four[2]}, true},
        {"one missing", without(four, 2), false},
        {"one twice", with(four, four[1]), false},
        {"a stray client", with(four, "/mnt/mtd/bin/telnet_client 168.95.0.15 05"), false},
        {"wrong number for its address", with(without(four, 0), "/mnt/mtd/bin/telnet_client 168.95.0.11 02"), false},
        {"none (the list could not be had)", {}, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sim::checkConsoleClients(c.clients).ok, c.ok) << c.what;
}

TEST(SimboxChecks, TmpAndFlashAcrossTheReboot)
{
    EXPECT_TRUE(sim::checkTmpEmptied({}, true).ok);
    EXPECT_FALSE(sim::checkTmpEmptied({"./simbox-left-before-reboot"}, true).ok);
    EXPECT_FALSE(sim::checkTmpEmptied({"./platform", "./platform/status.json"}, true).ok);
    // The second argument says whether something had been left in the directory before the reboot.
    // If nothing was, an empty listing proves nothing and the check fails.
    EXPECT_FALSE(sim::checkTmpEmptied({}, false).ok) << "nothing was left to be cleared";

    // Each entry is a digest and a path, as a checksum listing prints them. The second is the file
    // put there before the reboot, whose survival shows that this is the same flash.
    std::vector<std::string> flash = {"d41d8cd9  ./bin/moduleLink", "0cc175b9  ./simbox-left-before-reboot",
                                      "92eb5ffe  ./platform/config.json", "e3b0c442  ./platform/config.lock"};
    EXPECT_TRUE(sim::checkFlashKept(flash, flash, "simbox-left-before-reboot").ok);
    std::vector<std::string> changed = flash;
    changed[2] = "4a8a08f0  ./platform/config.json";
    EXPECT_FALSE(sim::checkFlashKept(flash, changed, "simbox-left-before-reboot").ok) << "a file changed";
    changed = flash;
    // The lock file's digest may change, because programs write to it in normal running. Its
    // absence is another matter, as the next expectation shows.
    changed[3] = "7f83b165  ./platform/config.lock";
    EXPECT_TRUE(sim::checkFlashKept(flash, changed, "simbox-left-before-reboot").ok) << "a writer took the lock";
    EXPECT_FALSE(sim::checkFlashKept(flash, {flash[0], flash[1], flash[2]}, "simbox-left-before-reboot").ok)
        << "the lock file is gone";
    EXPECT_FALSE(sim::checkFlashKept(flash, {flash[0], flash[2]}, "simbox-left-before-reboot").ok) << "the file left there is gone";
    // The file left before the reboot is there, but the rest is missing, so finding that one file
    // must not be enough for a pass.
    EXPECT_FALSE(sim::checkFlashKept(flash, {flash[1]}, "simbox-left-before-reboot").ok) << "the programs are gone";
    EXPECT_FALSE(sim::checkFlashKept(flash, {}, "simbox-left-before-reboot").ok) << "not listed";
}

TEST(SimboxChecks, ResetLines)
{
    // phyReset from 10.0: line 40 driven low, released (an input) 0.1 s
    // later, then line 41; then resetLine sets 231.
    const std::vector<sim::LineLevel> sound = {
        {5.0, 40, 0, 0},    {5.0, 41, 0, 0},    {5.0, 231, 0, 0},   {10.0, 40, 0, 1}, {10.12, 40, 0, 0},
        {10.23, 41, 0, 1},  {10.35, 41, 0, 0},  {10.6, 231, 0, 1},  {10.6, 231, 1, 1},
    };
    auto without = [&](std::vector<sim::LineLevel> v, size_t i) {
        v.erase(v.begin() + (long)i);
        return v;
    };
    // Changes the time alone; the record keeps its place in the vector, so some rows are no longer
    // sorted by time.
    auto shifted = [&](std::vector<sim::LineLevel> v, size_t i, double at) {
        v[i].at = at;
        return v;
    };
    // An output of -1 means that the record has no direction, as parseLinesLog reports for such a
    // line. The release then shows as the level rising to 1.
    const struct {
        const char *what;
        std::vector<sim::LineLevel> lines;
        bool ok;
    } cases[] = {
        {"sound", sound, true},
        {"released by a pull-up to 1", {{10.0, 40, 0, -1}, {10.12, 40, 1, -1}, {10.23, 41, 0, -1}, {10.35, 41, 1, -1},
                                        {10.6, 231, 1, -1}}, true},
        {"the tools never ran (only the boot's levels)", {sound[0], sound[1], sound[2]}, false},
        {"line 40 never released", without(sound, 4), false},
        {"line 41 never pulsed", without(without(sound, 6), 5), false},
        {"the switch reset before the PHY's release", shifted(shifted(sound, 5, 10.05), 6, 10.11), false},
        {"held too briefly", shifted(sound, 4, 10.02), false},
        {"231 never set", without(sound, 8), false},
        {"231 set only before the resets", shifted(shifted(sound, 8, 9.0), 7, 9.0), false},
        {"empty", {}, false},
    };
    for (const auto &c : cases) {
        sim::Check r = sim::checkResetLines(c.lines, 9.5, 0.09);
        EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.seen;
    }
}

TEST(SimboxChecks, ModulesAnswered)
{
    // Passes start at 100 and 200; modules 1, 2 and 4 are expected (3 is down).
    auto tx = [](double t, int ch) {
        return "{\"t\":" + std::to_string(t) + ",\"ev\":\"tx\",\"ch\":" + std::to_string(ch) + ",\"text\":\"x\"}\n";
    };
    auto select = [](double t) { return "{\"t\":" + std::to_string(t) + ",\"ev\":\"select\",\"ch\":1}\n"; };
    // The second pass answers in the order 4, 2, 1, so the check may not rely on the order of the
    // modules.
    const std::string both = tx(101, 1) + tx(102, 2) + tx(103, 4) + tx(201, 4) + tx(202, 2) + tx(203, 1);
    const struct {
        const char *what;
        std::string log;
        bool ok;
        const char *seen; // part of what the check reports
    } cases[] = {
        {"every module in both passes", both, true, "2 passes"},
        {"module 2 silent after the reboot", tx(101, 1) + tx(102, 2) + tx(103, 4) + tx(201, 4) + tx(203, 1), false,
         "pass 2: never heard from 2"},
        {"a multiplexer that never switched", select(100.5) + tx(201, 4) + tx(202, 2) + tx(203, 1), false,
         "pass 1: never heard from 1 2 4 (1 selections)"},
        {"answers before the first pass do not count", tx(50, 1) + tx(51, 2) + tx(52, 4) + tx(201, 4) + tx(202, 2) + tx(203, 1),
         false, "pass 1"},
        {"garbage lines between the records", tx(101, 1) + "not json\n{\"ev\":\"tx\"}\n" + tx(102, 2) + tx(103, 4) +
         tx(201, 4) + tx(202, 2) + tx(203, 1), true, ""},
        {"no bank log", "", false, "pass 1"},
    };
    for (const auto &c : cases) {
        sim::Check r = sim::checkModulesAnswered(c.log, {100, 200}, {1, 2, 4});
        EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.seen;
        // Searching for an empty text succeeds at position 0, so a row with "" asks for nothing
        // about the wording.
        EXPECT_NE(r.seen.find(c.seen), std::string::npos) << c.what << ": " << r.seen;
    }
    // With no pass to look at, no module is missing from one; the check must still fail and not
    // pass for lack of anything to judge.
    EXPECT_FALSE(sim::checkModulesAnswered(both, {}, {1, 2, 4}).ok); // no start-up at all
}

TEST(SimboxChecks, ModuleRequests)
{
    // Without a digest the key is left out of the record, as for a reboot, which carries no image.
    auto rec = [](int module, const char *request, const char *status, const char *sha) {
        sim::WebRecord w = {{"module", std::to_string(module)}, {"request", request}, {"status", status}};
        if (sha != nullptr)
            w["sha256"] = sha;
        return w;
    };
    std::vector<sim::WebRecord> sound;
    // Puts module n's upload at index 2(n - 1) and its reboot right after it. `replaced` uses
    // these positions: 6 and 7 are module 4, 2 is module 2's upload and 4 is module 3's.
    for (int n = 1; n <= 4; ++n) {
        sound.push_back(rec(n, "upload", "200", "aa"));
        sound.push_back(rec(n, "reboot", "200", nullptr));
    }
    auto replaced = [&](size_t i, sim::WebRecord w) {
        std::vector<sim::WebRecord> out = sound;
        out[i] = w;
        return out;
    };
    // The module list says who must have been served, so a failed request from module 3 does no
    // harm once 3 is not in it. An empty list fails, although no expected module is missing then.
    const struct {
        const char *what;
        std::vector<sim::WebRecord> web;
        std::vector<int> modules;
        const char *request, *digest;
        bool ok;
    } cases[] = {
        {"every module its image", sound, {1, 2, 3, 4}, "upload", "aa", true},
        {"every module asked to reboot", sound, {1, 2, 3, 4}, "reboot", "", true},
        // Module 4's requests land on module 1's server: four of four in
        // number, none on module 4.
        {"module 4's upload on module 1's server", replaced(6, rec(1, "upload", "200", "aa")), {1, 2, 3, 4}, "upload",
         "aa", false},
        {"module 4's reboot on module 1's server", replaced(7, rec(1, "reboot", "200", nullptr)), {1, 2, 3, 4},
         "reboot", "", false},
        {"module 2 got another image", replaced(2, rec(2, "upload", "200", "bb")), {1, 2, 3, 4}, "upload", "aa", false},
        {"module 3 refused the upload", replaced(4, rec(3, "upload", "401", nullptr)), {1, 2, 3, 4}, "upload", "aa",
         false},
        {"module 3 down and not expected", replaced(4, rec(3, "upload", "none", nullptr)), {1, 2, 4}, "upload", "aa",
         true},
        {"nothing recorded", {}, {1, 2, 3, 4}, "upload", "aa", false},
        {"no module expected", sound, {}, "upload", "aa", false},
    };
    for (const auto &c : cases) {
        sim::Check r = sim::checkModuleRequests(c.web, c.modules, c.request, c.digest);
        EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.seen;
    }
}

TEST(SimboxChecks, Records)
{
    std::vector<sim::LedLevel> l = sim::parseLedLog("10.5 lit\n11.5 dark\ngarbage\n12 blue\n13.25 lit\n");
    // Two of the five lines are dropped: the one without a time and the one whose state is neither
    // lit nor dark. The assertion keeps l[2] within bounds.
    ASSERT_EQ(l.size(), 3u);
    EXPECT_DOUBLE_EQ(l[2].at, 13.25);
    EXPECT_TRUE(l[2].lit);
    std::vector<sim::LineLevel> n = sim::parseLinesLog("1.5 40 0 out\n2.5 40 0 in\n3.5 231 1\nx\n");
    ASSERT_EQ(n.size(), 3u);
    // The fourth word gives the direction: 1 for "out", 0 for "in" and -1 where the word is
    // absent.
    EXPECT_EQ(n[0].output, 1);
    EXPECT_EQ(n[1].output, 0);
    EXPECT_EQ(n[2].output, -1);
    EXPECT_EQ(sim::checkNetworkScriptOnce("12.0 network.sh restart \"bootProto\":\"STATIC\"\n").ok, true);
    EXPECT_EQ(sim::checkNetworkScriptOnce("").ok, false);
    // Two lines mean that the script ran twice, which fails just as an empty record does.
    EXPECT_EQ(sim::checkNetworkScriptOnce("1 a\n2 b\n").ok, false);
    std::vector<sim::WebRecord> w = sim::parseWebLog("module=1\trequest=upload\tstatus=200\nmodule=2\tbroken\n");
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0]["status"], "200");
    // A field without "=" is dropped but its record is kept, so the size above is still 2.
    EXPECT_EQ(w[1].count("broken"), 0u);
}

} // namespace
