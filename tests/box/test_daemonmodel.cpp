// The campaign's model of the button's acknowledgements and the console
// keeper's restarts, fed the records of a box that did what it must and of
// boxes that slipped: the blink counts of the two switches swapped, a blink
// too short, the LED left dark, blinks after a short press; a client that
// ended and was never started again, one started again too soon, for
// another module, or with another module's address.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "daemonmodel.h"

namespace {

using model::ClientRecord;
using model::Press;
using sim::LedLevel;

// The LED lit from 1000, then `count` blinks from `from` (each `dark` s
// dark, `lit` s lit), then lit.
void addBlinks(std::vector<LedLevel> *out, double from, int count, double dark = 1.0, double lit = 1.0)
{
    double t = from;
    for (int i = 0; i < count; ++i) {
        out->push_back({t, false});
        out->push_back({t + dark, true});
        t += dark + lit;
    }
}

TEST(DaemonModel, ButtonBlinks)
{
    // One start-up at 1000; holds: a 10 s switch at 1010 (DHCP to STATIC:
    // 2 blinks from its release at 1020), a short press at 1040, a 12 s
    // switch at 1050 (back to DHCP: 4 blinks from 1062), a 20 s factory
    // default at 1100 (3 blinks from 1118.6).
    const std::vector<Press> holds = {{1010, 10}, {1040, 3}, {1050, 12}, {1100, 20}};
    auto correct = [] {
        std::vector<LedLevel> l = {{1000.5, true}};
        addBlinks(&l, 1020.05, 2);
        addBlinks(&l, 1062.05, 4);
        addBlinks(&l, 1118.6, 3);
        return l;
    };
    struct Case {
        const char *name;
        std::vector<LedLevel> levels;
        bool ok;
        const char *seen;
    } cases[] = {
        {"correct", correct(), true, "the 12.0 s hold at 50.0 s: 4 blink(s)"},
        {"the two switches' counts swapped",
         [] {
             std::vector<LedLevel> l = {{1000.5, true}};
             addBlinks(&l, 1020.05, 4);
             addBlinks(&l, 1062.05, 2);
             addBlinks(&l, 1118.6, 3);
             return l;
         }(),
         false, "the 10.0 s hold at 10.0 s: 4 blink(s), due 2 (a switch to STATIC)"},
        {"one blink dark half as long",
         [] {
             std::vector<LedLevel> l = {{1000.5, true}};
             addBlinks(&l, 1020.05, 2);
             addBlinks(&l, 1062.05, 4);
             addBlinks(&l, 1118.6, 1);
             addBlinks(&l, 1120.6, 1, 0.5, 1.0);
             addBlinks(&l, 1122.1, 1);
             return l;
         }(),
         false, "the 20.0 s hold at 100.0 s: blink 2 dark for 0.50 s (1 s)"},
        {"the LED left dark",
         [] {
             std::vector<LedLevel> l = {{1000.5, true}};
             addBlinks(&l, 1020.05, 2);
             addBlinks(&l, 1062.05, 4);
             addBlinks(&l, 1118.6, 3);
             l.push_back({1124.7, false});
             return l;
         }(),
         false, "the 20.0 s hold at 100.0 s: 4 blink(s), due 3"},
        {"blinks after a short press",
         [&] {
             std::vector<LedLevel> l = correct();
             addBlinks(&l, 1043.05, 2);
             std::sort(l.begin(), l.end(), [](const LedLevel &a, const LedLevel &b) { return a.at < b.at; });
             return l;
         }(),
         false, "the 3.0 s hold at 40.0 s: dark 1 time(s), due none"},
        {"no blinks at all", {{1000.5, true}}, false, "the 10.0 s hold at 10.0 s: 0 blink(s), due 2"},
        {"the first blink far too late",
         [] {
             std::vector<LedLevel> l = {{1000.5, true}};
             addBlinks(&l, 1025, 2);
             return l;
         }(),
         false, "the 10.0 s hold at 10.0 s: 0 blink(s)"},
    };
    for (const Case &c : cases) {
        sim::Check got = model::checkButtonBlinks(c.levels, holds, "DHCP", {1000}, {}, {}, {}, {1118.5}, 1200, 0.35, 2);
        EXPECT_EQ(got.ok, c.ok) << c.name << ": " << got.seen;
        EXPECT_NE(got.seen.find(c.seen), std::string::npos) << c.name << ": " << got.seen;
    }
    // Where the record cannot tell: ledIndicator blinking through the
    // first switch (the update flag on), a store write that failed in the
    // start-up, a resetButton killed in the middle of the hold, a hold
    // between the classes; after each the mode is not known, and a switch
    // then takes 2 or 4 blinks.
    // (The first switch's blinks are 4 here: not judged, and the second's
    // 4 are right after both a switch and a mode not known.)
    std::vector<LedLevel> swapped = {{1000.5, true}};
    addBlinks(&swapped, 1020.05, 4);
    addBlinks(&swapped, 1062.05, 4);
    addBlinks(&swapped, 1118.6, 3);
    struct Unjudged {
        const char *name;
        std::vector<model::Span> busy;
        std::vector<double> kills;
        std::vector<int> failed;
        std::vector<Press> holds;
        const char *seen;
    } unjudged[] = {
        {"the flag on", {{1015, 1030}}, {}, {}, holds, "(ledIndicator drove the LED then)"},
        {"a failed store write", {}, {}, {1}, holds, "(a store write failed in its start-up)"},
        {"resetButton killed", {}, {1015}, {}, holds, "(a start-up or a killed resetButton ended it)"},
        {"between the classes", {}, {}, {}, {{1010, 8.5}, {1040, 3}, {1050, 12}, {1100, 20}}, "(between the classes)"},
    };
    for (const Unjudged &u : unjudged) {
        std::vector<LedLevel> levels = swapped;
        if (u.holds[0].seconds < 9) {
            levels = {{1000.5, true}};
            addBlinks(&levels, 1058.55, 2); // the 12 s switch from an unknown mode
            addBlinks(&levels, 1118.6, 3);
            std::vector<Press> h = u.holds;
            h[2] = {1046.5, 12};
            sim::Check got = model::checkButtonBlinks(levels, h, "DHCP", {1000}, {}, {}, {}, {1118.5}, 1200, 0.35, 2);
            EXPECT_TRUE(got.ok) << u.name << ": " << got.seen;
            EXPECT_NE(got.seen.find(u.seen), std::string::npos) << u.name << ": " << got.seen;
            continue;
        }
        sim::Check got = model::checkButtonBlinks(levels, u.holds, "DHCP", {1000}, u.busy, u.kills, u.failed,
                                                  {1118.5}, 1200, 0.35, 2);
        EXPECT_TRUE(got.ok) << u.name << ": " << got.seen;
        EXPECT_NE(got.seen.find(u.seen), std::string::npos) << u.name << ": " << got.seen;
    }
    // After a factory default nothing listens until the next start-up: a
    // hold then blinks none; the next start-up listens again.
    std::vector<LedLevel> l = {{1000.5, true}};
    addBlinks(&l, 1018.6, 3);
    addBlinks(&l, 1212.05, 2);
    const std::vector<Press> later = {{1000, 20}, {1030, 12}, {1200, 12}};
    sim::Check after = model::checkButtonBlinks(l, later, "DHCP", {990, 1150}, {}, {}, {}, {1018.5}, 1300, 0.35, 2);
    EXPECT_TRUE(after.ok) << after.seen;
    EXPECT_NE(after.seen.find("the 12.0 s hold at 40.0 s: 0 blink(s)"), std::string::npos) << after.seen;
    // A factory default whose request the bus did not show (not sent: no
    // blinks, the listener on; or sent to some: blinks, the listener
    // ended): not judged, nor the rest of its start-up.
    std::vector<LedLevel> none = {{1000.5, true}};
    addBlinks(&none, 1212.05, 2);
    sim::Check unsent = model::checkButtonBlinks(none, later, "DHCP", {990, 1150}, {}, {}, {}, {}, 1300, 0.35, 2);
    EXPECT_TRUE(unsent.ok) << unsent.seen;
    EXPECT_NE(unsent.seen.find("(its request not seen on the bus)"), std::string::npos) << unsent.seen;
    EXPECT_NE(unsent.seen.find("the 12.0 s hold at 210.0 s: 2 blink(s)"), std::string::npos) << unsent.seen;
}

TEST(DaemonModel, FlagOnStretches)
{
    std::vector<model::Span> on = model::flagOnStretches({{1010, 1}, {1020, 0}, {1030, 1}, {1110, 0}}, {1000, 1100}, 1200);
    ASSERT_EQ(on.size(), 2u);
    EXPECT_DOUBLE_EQ(on[0].to, 1020);
    EXPECT_DOUBLE_EQ(on[1].from, 1030);
    EXPECT_DOUBLE_EQ(on[1].to, 1100); // ended by the start-up
}

// A keeper's start-up at `at`: its kill of the clients, then the four
// starts 1 s later.
void startUp(std::vector<ClientRecord> *records, std::vector<double> *keeper, double at)
{
    keeper->push_back(at);
    for (int m = 1; m <= 4; ++m)
        records->push_back(ClientRecord{at + 1 + 0.01 * m, false, 100 + m, model::ownAddress(m), "0" + std::to_string(m)});
}

// The readiness flags at the end of a cycle: start-up at 1001, module 3's
// console refusing since then unless said otherwise.
TEST(DaemonModel, Readiness)
{
    std::vector<double> keeper;
    std::vector<ClientRecord> r;
    startUp(&r, &keeper, 1001);
    r.push_back(ClientRecord{1002.04, true, 103, model::ownAddress(3), "03"});
    struct Case {
        const char *name;
        int ready[4];
        int controller;
        double end;
        std::vector<double> kills;
        bool ok;
        const char *seen;
    } cases[] = {
        {"each flag as its client", {1, 1, 0, 1}, 1, 1030, {}, true, "module 3: false (its client refused"},
        {"a running client's module absent", {1, -1, 0, 1}, 1, 1030, {}, false, "module 2: absent"},
        {"a running client's module false", {1, 1, 0, 0}, 1, 1030, {}, false, "module 4: false"},
        {"a refused module true", {1, 1, 1, 1}, 1, 1030, {}, false, "module 3: true"},
        {"the controller's flag absent", {1, 1, 0, 1}, -1, 1030, {}, false, "system.slaveMcu.isReady absent"},
        {"the keeper's first check may be to come", {-1, -1, -1, -1}, 1, 1010, {}, true, "not judged"},
        {"the keeper killed since", {-1, -1, -1, -1}, 1, 1030, {1020}, true, "not judged"},
    };
    for (const Case &c : cases) {
        sim::Check got = model::checkReadiness(r, keeper, c.kills, c.ready, c.controller, c.end, 10, 5);
        EXPECT_EQ(got.ok, c.ok) << c.name << ": " << got.seen;
        EXPECT_NE(got.seen.find(c.seen), std::string::npos) << c.name << ": " << got.seen;
    }
    // Module 3's console accepts again: its client started at 1040 runs.
    r.push_back(ClientRecord{1040, false, 200, model::ownAddress(3), "03"});
    int ready[4] = {1, 1, 0, 1};
    EXPECT_FALSE(model::checkReadiness(r, keeper, {}, ready, 1, 1060, 10, 5).ok);
    ready[2] = 1;
    EXPECT_TRUE(model::checkReadiness(r, keeper, {}, ready, 1, 1060, 10, 5).ok);
}

TEST(DaemonModel, FactoryRequests)
{
    EXPECT_TRUE(model::checkFactoryRequests({}).ok);
    EXPECT_TRUE(model::checkFactoryRequests({"Sys Default\r", "Sys Default\r"}).ok);
    sim::Check bare = model::checkFactoryRequests({"Sys Default\r", "Sys Default"});
    EXPECT_FALSE(bare.ok);
    EXPECT_NE(bare.seen.find("\"Sys Default\" (its consumer"), std::string::npos) << bare.seen;
    EXPECT_FALSE(model::checkFactoryRequests({"Sys Default\r\n"}).ok);
}

TEST(DaemonModel, KeeperRestarts)
{
    // Start-up at 1000; module 3's console refuses: its client ends at
    // once, and the keeper starts it again at each check, 10 s apart.
    auto refusing3 = [](double period, std::vector<double> *keeper) {
        std::vector<ClientRecord> r;
        startUp(&r, keeper, 1001);
        r.push_back(ClientRecord{1002.04, true, 103, model::ownAddress(3), "03"});
        for (double t = 1002.03 + period; t < 1060; t += period) {
            r.push_back(ClientRecord{t, false, 200, model::ownAddress(3), "03"});
            r.push_back(ClientRecord{t + 0.01, true, 200, model::ownAddress(3), "03"});
        }
        return r;
    };
    struct Case {
        const char *name;
        std::function<std::vector<ClientRecord>(std::vector<double> *)> records;
        bool ok;
        const char *seen;
    } cases[] = {
        {"correct", [&](std::vector<double> *k) { return refusing3(10.1, k); }, true,
         "1 keeper start-up(s), each starting the four clients; 5 client(s) started again"},
        {"never started again",
         [](std::vector<double> *k) {
             std::vector<ClientRecord> r;
             startUp(&r, k, 1001);
             r.push_back(ClientRecord{1002.04, true, 103, model::ownAddress(3), "03"});
             return r;
         },
         false, "module 3's client ended at 2.0 s and was not started again within 15 s"},
        {"started again too soon", [&](std::vector<double> *k) { return refusing3(2, k); }, false,
         "module 3's client started again 2.0 s after its last start (10 s between checks)"},
        {"started again every 20 s", [&](std::vector<double> *k) { return refusing3(20, k); }, false,
         "was not started again within 15 s"},
        {"module 4's client started in its place",
         [&](std::vector<double> *k) {
             std::vector<ClientRecord> r = refusing3(10.1, k);
             for (ClientRecord &c : r)
                 if (c.t > 1005 && !c.refused)
                     c.number = "04", c.address = model::ownAddress(4);
             return r;
         },
         false, "module 4's client started again at 12.1 s while it ran"},
        {"another module's address",
         [](std::vector<double> *k) {
             std::vector<ClientRecord> r;
             startUp(&r, k, 1001);
             r[2].address = model::ownAddress(4);
             return r;
         },
         false, "module 3's client started at 2.0 s with 168.95.0.14"},
        {"a start-up that left a module out",
         [](std::vector<double> *k) {
             std::vector<ClientRecord> r;
             startUp(&r, k, 1001);
             r.pop_back();
             return r;
         },
         false, "the keeper's start-up at 1.0 s did not start module 4's client"},
    };
    for (const Case &c : cases) {
        std::vector<double> keeper;
        std::vector<ClientRecord> records = c.records(&keeper);
        sim::Check got = model::checkKeeperRestarts(records, keeper, {1000}, {}, 1062, 10, 5);
        EXPECT_EQ(got.ok, c.ok) << c.name << ": " << got.seen;
        EXPECT_NE(got.seen.find(c.seen), std::string::npos) << c.name << ": " << got.seen;
    }
    // The keeper killed after a client ended: its successor's start-up
    // starts every client (no restart of its own is due); the same after a
    // start-up of the box.
    std::vector<double> keeper;
    std::vector<ClientRecord> r;
    startUp(&r, &keeper, 1001);
    r.push_back(ClientRecord{1002.04, true, 103, model::ownAddress(3), "03"});
    startUp(&r, &keeper, 1030);
    EXPECT_TRUE(model::checkKeeperRestarts(r, keeper, {1000}, {1005}, 1070, 10, 5).ok);
    EXPECT_FALSE(model::checkKeeperRestarts(r, keeper, {1000}, {}, 1070, 10, 5).ok);
    EXPECT_TRUE(model::checkKeeperRestarts(r, keeper, {1000, 1010}, {}, 1070, 10, 5).ok);
    // The virtual box's record counts from its guest's boot: not judged.
    std::vector<ClientRecord> guest = {ClientRecord{12.5, false, 100, model::ownAddress(1), "01"}};
    sim::Check vbox = model::checkKeeperRestarts(guest, {}, {1799066670}, {}, 1799066770, 10, 5);
    EXPECT_TRUE(vbox.ok);
    EXPECT_NE(vbox.seen.find("not judged"), std::string::npos);
    // The records as the board writes them.
    std::vector<ClientRecord> parsed = model::clientRecords(
        "1799066670.5 start pid=12 168.95.0.13 03\n1799066670.51 refused pid=12 168.95.0.13 03\nnoise\n");
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_FALSE(parsed[0].refused);
    EXPECT_TRUE(parsed[1].refused);
    EXPECT_EQ(parsed[1].number, "03");
    EXPECT_EQ(model::keeperStartUps("1799066670.317 killall -9 telnet_client\n1799066671 killall -TERM x\n"),
              std::vector<double>{1799066670.317});
}

} // namespace

namespace {

// A start-up's version read: each module selected, asked and answering
// `answers[n-1]` (empty: silent).
std::vector<model::SerialRecord> versionRead(const std::vector<std::string> &answers)
{
    std::vector<model::SerialRecord> r;
    double t = 100;
    for (int n = 1; n <= 4; ++n) {
        r.push_back({t += 0.01, "select", n, "", ""});
        r.push_back({t += 0.01, "cmd", n, "", "ROrvMac"});
        r.push_back({t += 0.01, "tx", n, "", model::fixedMac(n) + "\r\n"});
    }
    for (int n = 1; n <= 4; ++n) {
        r.push_back({t += 0.01, "cmd", n, "", "Version"});
        if (!answers[n - 1].empty())
            r.push_back({t += 0.01, "tx", n, "", answers[n - 1]});
    }
    r.push_back({t += 0.01, "cmd", 1, "", "IPDHCP off"});
    return r;
}

TEST(DaemonModel, VersionsEachStartUp)
{
    const std::vector<std::string> answers = {"1.2.15\r\n", "2.0.5-rc1\r\n", "", "1.3.25"};
    // 2.0.5-rc1 is no version (not published); 1.3.25 without its line end
    // neither; module 3 is silent.
    const char *correct = "[initProcess] [400] FW kvd1=1.0.05, kvd2=0.0.00, kvd3=0.0.00, kvd4=0.0.00\n";
    struct Case {
        const char *name;
        const char *line;
        bool ok;
        const char *seen;
    } cases[] = {
        {"correct", correct, true, "start-up 1: 1: 1.0.05 2: 0.0.00 3: 0.0.00 4: 0.0.00"},
        {"a suffixed version published", "FW kvd1=1.0.05, kvd2=2.0.05, kvd3=0.0.00, kvd4=0.0.00\n", false,
         "start-up 1: module 2 answered \"2.0.5-rc1\" and 2.0.05 was published (0.0.00)"},
        {"one published under the next", "FW kvd1=0.0.00, kvd2=1.0.05, kvd3=0.0.00, kvd4=0.0.00\n", false,
         "module 1 answered \"1.2.15\" and 0.0.00 was published (1.0.05)"},
        {"no versions published", "Init complete...\n", true, "not judged: start-up 1 (no versions published)"},
    };
    std::vector<std::vector<model::SerialRecord>> passes = model::byPass(versionRead(answers), {99});
    for (const Case &c : cases) {
        sim::Check got = model::checkVersionsEachStartUp(passes, {c.line}, false);
        EXPECT_EQ(got.ok, c.ok) << c.name << ": " << got.seen;
        EXPECT_NE(got.seen.find(c.seen), std::string::npos) << c.name << ": " << got.seen;
    }
    // A flooded cycle, a chattering module: not judged.
    EXPECT_TRUE(model::checkVersionsEachStartUp(passes, {cases[1].line}, true).ok);
    std::vector<model::SerialRecord> chatter = versionRead(answers);
    chatter.insert(chatter.end() - 4, model::SerialRecord{100.135, "chatter", 2, "", ""});
    sim::Check c = model::checkVersionsEachStartUp(model::byPass(chatter, {99}), {cases[1].line}, false);
    EXPECT_TRUE(c.ok) << c.seen;
}

} // namespace
